// Launch at login: an XDG autostart entry that starts the program with the single argument "--hidden".
#pragma once

#include <optional>
#include <string>

namespace autostart {

// The entry's path: "<config home>/autostart/quenlor-mail.desktop".
std::string entry_path();
// Writes the entry; the error's text on failure.
std::optional<std::string> enable();
// Removes the entry (a missing one is fine); the error's text on failure.
std::optional<std::string> disable();
bool is_enabled();

// The executable as the entry starts it: $APPIMAGE when set, else the running program.
std::optional<std::string> executable();

}  // namespace autostart
