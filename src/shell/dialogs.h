// The shell's message dialog, shown on the main thread for a task that waits for the answer.
#pragma once

#include <future>
#include <string>

namespace dialogs {

// A warning with the text and two buttons, modal to the window "main": true for the affirmative button
// (also the default), false for the other or when the dialog is closed otherwise. Safe from any thread.
std::future<bool> confirm(std::string text, std::string ok, std::string cancel);

}  // namespace dialogs
