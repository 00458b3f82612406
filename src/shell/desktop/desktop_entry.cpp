#include "shell/desktop/desktop_entry.h"

#include <glib.h>

namespace desktop_entry {

std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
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
