/*
 * Registers the program as the desktop's mailto handler and reports whether it is one.
 * Registration writes a desktop entry into the user's applications directory, runs "xdg-mime
 * default" on it and refreshes the desktop database; the query runs "xdg-mime query default" and
 * checks the file name it prints. make_default_mail_client judges success by querying again
 * afterwards.
 */
#include "shell/desktop/default_client.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "records/text.h"
#include "shell/desktop/desktop_entry.h"

namespace default_client {

namespace {

std::optional<std::string> data_home(std::string& error) {
  const char* xdg = g_getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, falling back to "$HOME/.local/share" as the XDG base
  // directory rules require.
  if (xdg && g_path_is_absolute(xdg)) return std::string(xdg);
  const char* home = g_getenv("HOME");
  if (home) return std::string(home) + "/.local/share";
  error = "no home directory";
  return std::nullopt;
}

std::optional<std::string> executable(std::string& error) {
  const char* appimage = g_getenv("APPIMAGE");
  // APPIMAGE is used only when it is valid UTF-8, since the path goes into the entry's text.
  if (appimage && g_utf8_validate(appimage, -1, nullptr)) return std::string(appimage);
  GError* err = nullptr;
  gchar* self = g_file_read_link("/proc/self/exe", &err);
  if (!self) {
    error = err ? err->message : "the program's path cannot be determined";
    g_clear_error(&err);
    return std::nullopt;
  }
  // Invalid bytes are replaced so that the entry's text is valid UTF-8.
  gchar* valid = g_utf8_make_valid(self, -1);
  std::string out = valid;
  g_free(valid);
  g_free(self);
  return out;
}

}  // namespace

// The "%u" after the command passes the clicked mailto URL as an argument; NoDisplay keeps the
// entry out of menus.
std::string entry_text(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quenlor Mail\n"
         "Exec=" +
         desktop_entry::exec_argument(executable) +
         " %u\n"
         "Icon=quenlor-mail\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "Categories=Network;Email;\n"
         "MimeType=x-scheme-handler/mailto;\n";
}

bool is_default() {
  const gchar* argv[] = {"xdg-mime", "query", "default", MAILTO_TYPE, nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, nullptr, nullptr))
    return false;
  gchar* valid = g_utf8_make_valid(out ? out : "", -1);
  std::string text = g_strstrip(valid);
  g_free(valid);
  g_free(out);
  g_free(err);
  // rfind at position 0 is a prefix test on the trimmed, lower-cased output, so letter case and
  // surrounding blanks do not matter.
  return text::ascii_lower(text).rfind("quenlor", 0) == 0;
}

std::optional<std::string> register_handler() {
  std::string error;
  auto exe = executable(error);
  if (!exe) return error;
  auto home = data_home(error);
  if (!home) return error;
  const std::string dir = *home + "/applications";
  if (g_mkdir_with_parents(dir.c_str(), 0777) != 0) return std::string(std::strerror(errno));
  const std::string path = dir + "/" + ENTRY_NAME;
  // The entry is written before xdg-mime, so the default it sets names a file that exists.
  if (auto failed = desktop_entry::replace(path, entry_text(*exe), 0666)) return failed;

  const gchar* set_argv[] = {"xdg-mime", "default", ENTRY_NAME, MAILTO_TYPE, nullptr};
  GError* spawn_error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(set_argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                    nullptr, nullptr, nullptr, &status, &spawn_error)) {
    std::string text_error = spawn_error ? spawn_error->message : "xdg-mime cannot be started";
    g_clear_error(&spawn_error);
    return text_error;
  }
  const gchar* update_argv[] = {"update-desktop-database", dir.c_str(), nullptr};
  // The database refresh is a courtesy; whether it starts or succeeds does not affect the result.
  g_spawn_sync(nullptr, const_cast<gchar**>(update_argv), nullptr,
               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr);
  // xdg-mime's exit status, captured above, is judged only after the refresh has run.
  if (!g_spawn_check_wait_status(status, nullptr)) return std::string("xdg-mime failed");
  return std::nullopt;
}

bool is_default_mail_client() {
  return is_default();
}

bool make_default_mail_client() {
  if (auto err = register_handler()) {
    std::fprintf(stderr, "[default] %s\n", err->c_str());
    return false;
  }
  // Registration alone is not trusted as success; the current default is queried again.
  return is_default();
}

}  // namespace default_client
