// The shell's message dialog, shown on the main thread for a task that waits for the answer.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "files.h"

namespace dialogs {

// A warning with the text and two buttons, modal to the window "main": true for the affirmative button
// (also the default), false for the other or when the dialog is closed otherwise. Safe from any thread.
std::future<bool> confirm(std::string text, std::string ok, std::string cancel);

// The open-file dialog for attachments: several files, a child of the window "main". The chosen entries (local
// paths, or URIs for files the desktop reaches otherwise), or nothing when the user cancelled. Safe from any
// thread.
std::future<std::optional<std::vector<files::Picked>>> open_files();

}  // namespace dialogs
