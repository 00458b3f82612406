/*
 * Turns login launch on and off by writing or removing an XDG autostart desktop entry in the
 * user's config directory; the entry starts the executable with "--hidden".
 */
#include "shell/desktop/autostart.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "shell/desktop/desktop_entry.h"

namespace autostart {

std::string entry_path() {
  return std::string(g_get_user_config_dir()) + "/autostart/quenlor-mail.desktop";
}

std::optional<std::string> executable() {
  // An AppImage's path is preferred over the running binary when APPIMAGE is set.
  if (const char* appimage = g_getenv("APPIMAGE")) return std::string(appimage);
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  if (!self) return std::nullopt;
  std::string out = self;
  g_free(self);
  return out;
}

std::optional<std::string> enable() {
  auto exe = executable();
  if (!exe) return std::string("the program's path cannot be determined");
  const std::string path = entry_path();
  gchar* dir = g_path_get_dirname(path.c_str());
  const int made = g_mkdir_with_parents(dir, 0755);
  // errno is saved before g_free, which may change it.
  const int err = errno;
  g_free(dir);
  if (made != 0) return std::string(std::strerror(err));
  // The path goes through exec_argument so that spaces or special characters in it survive in the
  // Exec line.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Quenlor Mail\nExec=" + desktop_entry::exec_argument(*exe) +
      " --hidden\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
  return desktop_entry::replace(path, entry, 0666);
}

std::optional<std::string> disable() {
  // A missing entry (ENOENT) counts as already disabled.
  if (g_remove(entry_path().c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
  return std::nullopt;
}

bool is_enabled() {
  return g_file_test(entry_path().c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace autostart
