#include "shell/desktop/desktop_entry.h"

#include <glib.h>

#include "records/text.h"

namespace desktop_entry {

std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the escapes of a string value: the quotes stay as they are, the rest as in C.
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    const char* escaped = c == '"' ? nullptr : text::c_escape(c);
    if (escaped)
      out += escaped;
    else
      out += c;
  }
  return out;
}

std::optional<std::string> replace(const std::string& path, std::string_view text, int mode) {
  GError* error = nullptr;
  // GLib writes a fresh sibling and renames it over the path: a symbolic link there is replaced itself.
  if (g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                               G_FILE_SET_CONTENTS_CONSISTENT, mode, &error))
    return std::nullopt;
  std::string message = error && error->message ? error->message : "the file cannot be written";
  g_clear_error(&error);
  return message;
}

}  // namespace desktop_entry
