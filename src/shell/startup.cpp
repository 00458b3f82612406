#include "shell/startup.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mail/send.h"
#include "mail/watcher.h"
#include "net/reach.h"
#include "records/json.h"
#include "shell/desktop/autostart.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/services.h"
#include "shell/desktop/tray.h"
#include "shell/runtime.h"
#include "shell/updater/updater.h"
#include "shell/window.h"
#include "store/events.h"
#include "store/files.h"
#include "store/settings.h"
#include "store/store.h"

namespace startup {

namespace {
// The temporary files of attachments opened earlier, and what a run cut short left half-written: the store's
// temporary files, those of the window's geometry and the updater's partial downloads, all from before
// `started`; the kept copies of sent messages whose account is gone; and the data files' modes, 0600 also for
// files restored from a backup (blocking).
void clean_temp(std::chrono::system_clock::time_point started, const std::string& state_dir) {
  files::clean_temp();
  if (const auto* root = store::ROOT.get()) {
    mail::drop_orphaned_copies();
    (void)store::tidy(*root, started);
  }
  (void)window::remove_state_leftovers(state_dir, started);
  updater::remove_leftovers(started);
}

// A damaged file of the user's kept aside (settings, accounts, address book): the window tells the user which
// and under what name, once. The names only, never the folder's path.
void tell_kept_aside(const std::filesystem::path& file, const std::filesystem::path& kept) {
  json::Value::Object what{{"file", json::Value(file.filename().native())},
                           {"kept", json::Value(kept.filename().native())}};
  shell::app().emit("kept-aside", json::write(json::Value(std::move(what))));
}
}  // namespace

error::Result<std::string> prepare_data_dir(const std::string& data_home) {
  if (data_home.empty()) return error::MailError(error::Code::Storage, "no data directory");
  const std::string dir = data_home + "/com.quenlor.mail";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0 || !g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
    const int err = errno;
    return error::MailError(error::Code::Storage, dir + ": " + std::strerror(err ? err : ENOTDIR));
  }
  // The folder is the user's alone, also when it was restored or made by another program with a wider mode.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    const int err = errno;
    return error::MailError(error::Code::Storage, dir + ": " + std::strerror(err));
  }
  return dir;
}

void emit_mail_event(const shell::AppHandle& app, const model::MailEvent& event) {
  app.emit("mail-event", json::write(event));
}

error::Result<void> setup(const shell::AppHandle& app, const std::vector<std::string>& args) {
  // Every file this run writes is changed after this moment; older temporary files are an earlier run's.
  const auto started = store::file_clock_now();
  // 1. Data directory.
  auto dir = prepare_data_dir(g_get_user_data_dir());
  if (!dir) return std::move(dir).error();
  store::ROOT.set(*dir);

  // 2. First-run import.
  if (const char* config = g_get_user_config_dir()) settings::migrate_electron(config);
  // A damaged settings file is kept aside and the settings start again from the defaults, with launch at
  // login as the desktop has it; the window tells the user, once its page listens.
  store::on_kept_aside(&tell_kept_aside);
  settings::recover([] { return autostart::is_enabled(); });

  // 3. Event sinks, each with its own handle.
  events::init([a = app.clone()](model::MailEvent e) { emit_mail_event(a, e); },
               [a = app.clone()](std::string account_id, std::vector<model::MessageSummary> s) {
                 desktop::notify(a, account_id, std::move(s));
               });

  // 4. Window.
  const auto first = store::read_json<model::Settings>(settings::path());
  const bool dark_at_creation = first && first->theme == model::Theme::Dark;
  if (auto made = window::create(app, dark_at_creation); !made) return made;
  const auto second = store::read_json<model::Settings>(settings::path());
  const model::Theme theme = second ? second->theme : model::Theme::System;
  desktop::apply_theme(app, theme == model::Theme::Dark    ? "dark"
                            : theme == model::Theme::Light ? "light"
                                                           : "system");
  window::apply_effective_look(theme);

  // 5. Tray. desktop::HAS_TRAY follows the tray host's connection to the built tray.
  if (!desktop::tray_library_available()) {
    std::fprintf(stderr, "[tray] nicht verf\u00fcgbar\n");
  } else if (auto tray = desktop::create_tray(app); !tray) {
    std::fprintf(stderr, "[tray] %s\n",
                 tray.error().detail ? tray.error().detail->c_str() : tray.error().text().c_str());
  }

  // 6. Mailto links of the command line.
  desktop::mailto_from_args(app, args);

  // 7. Showing.
  bool hidden = false;
  for (const auto& a : args)
    if (a == "--hidden") hidden = true;
  if (hidden && desktop::tray_built())
    desktop::show_unless_tray_host(app);
  else
    desktop::show(app);

  // 8. Background work, not awaited.
  asio::post(shell::runtime(), [] { watcher::start_all(); });
  asio::post(shell::blocking_pool(), [started, dir = window::state_dir()] { clean_temp(started, dir); });
  // The desktop says the network is back: watchers waiting after a failure try again at once. The monitor is
  // made once the main loop is idle, not before the first screen (making it opens a netlink socket or asks
  // the portal).
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer) -> gboolean {
        g_signal_connect(g_network_monitor_get_default(), "network-changed",
                         G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer) {
                           if (available) net::reached_all();
                         }),
                         nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  return {};
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&) {
  desktop::mailto_from_args(app, args);
  for (const auto& a : args)
    if (a == "--hidden") return;
  desktop::show(app);
}

}  // namespace startup
