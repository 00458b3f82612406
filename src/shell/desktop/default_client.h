// Registration as the desktop's handler of mailto links, through a desktop entry and "xdg-mime".
#pragma once

#include <optional>
#include <string>

namespace default_client {

inline constexpr const char* ENTRY_NAME = "quenlor-mail-mailto.desktop";
inline constexpr const char* MAILTO_TYPE = "x-scheme-handler/mailto";

// Whether "xdg-mime query default x-scheme-handler/mailto" names a desktop file that starts with
// "quenlor" (any letter case, blanks around it ignored). False when the tool cannot be started.
bool is_default();

// Writes the desktop entry into "<data home>/applications", makes it the default with "xdg-mime" and
// refreshes the desktop database. The error's text on failure.
std::optional<std::string> register_handler();

// The desktop entry's text for an executable path.
std::string entry_text(const std::string& executable);

// The bodies of "is_default_mail_client" and "make_default_mail_client".
bool is_default_mail_client();
bool make_default_mail_client();

}  // namespace default_client
