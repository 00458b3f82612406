// Desktop entries that the program writes for itself (the mailto handler, launch at login): the Exec
// argument escaped as the desktop-entry format reads it, and the file written by replacing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop_entry {

// A path as one double-quoted Exec argument. Inside the quotes \ " $ and ` get a backslash and % is doubled;
// then the escapes of a string value apply to the whole (\ becomes \\, a line feed \n, a tab \t, a carriage
// return \r), so that a reader of the entry gets back exactly one argument, the path, and no further line.
std::string exec_argument(std::string_view path);

// Writes the entry by replacing the file: a fresh file beside it, renamed over it. Whatever stands at the
// path (a symbolic link included) is replaced, never written through. The error's text on failure.
std::optional<std::string> replace(const std::string& path, std::string_view text, int mode);

}  // namespace desktop_entry
