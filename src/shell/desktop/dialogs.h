// The shell's message dialog, shown on the main thread for a task that waits for the answer.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "store/files.h"

namespace dialogs {

// A warning with the text and two buttons, modal to the window "main": true for the affirmative button,
// false for the other (the default, focused at first) or when the dialog is closed otherwise (Escape). Safe
// from any thread.
std::future<bool> confirm(std::string text, std::string ok, std::string cancel);

// The open-file dialog for attachments: several files, a child of the window "main". The chosen entries
// (local paths, or URIs for files the desktop reaches otherwise), or nothing when the user cancelled. Safe
// from any thread.
std::future<std::optional<std::vector<files::Picked>>> open_files();

// The folder the save dialog starts in: the download folder when it exists, else the home folder; empty when
// neither exists.
std::string save_folder(const char* downloads, const char* home);

// The save-file dialog for one attachment: modal to the window "main", the suggested name filled in, starting
// in the user's download folder when there is one and in the home folder otherwise, asking before it replaces
// an existing file. `done` gets the chosen entry (a local path, or a URI for a place the desktop reaches
// otherwise), or nothing when the user cancelled; it is called exactly once, on the main thread. Safe from
// any thread.
void save_file(std::string suggested_name, std::function<void(std::optional<files::Picked>)> done);

}  // namespace dialogs
