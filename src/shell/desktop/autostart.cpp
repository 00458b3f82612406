#include "shell/desktop/autostart.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

namespace autostart {

std::string entry_path() {
  return std::string(g_get_user_config_dir()) + "/autostart/quenlor-mail.desktop";
}

std::optional<std::string> executable() {
  if (const char* appimage = g_getenv("APPIMAGE")) return std::string(appimage);
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  if (!self) return std::nullopt;
  std::string out = self;
  g_free(self);
  return out;
}

std::string quote_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> enable() {
  auto exe = executable();
  if (!exe) return std::string("the program's path cannot be determined");
  const std::string path = entry_path();
  gchar* dir = g_path_get_dirname(path.c_str());
  const int made = g_mkdir_with_parents(dir, 0755);
  const int err = errno;
  g_free(dir);
  if (made != 0) return std::string(std::strerror(err));
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Quenlor Mail\nExec=" + quote_exec(*exe) +
      " --hidden\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), &error)) {
    std::string text = error ? error->message : "write failed";
    g_clear_error(&error);
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> disable() {
  if (g_remove(entry_path().c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
  return std::nullopt;
}

bool is_enabled() {
  return g_file_test(entry_path().c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace autostart
