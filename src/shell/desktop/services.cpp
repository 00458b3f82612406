/*
 * Implements commands::Desktop by forwarding each call straight to the shell's desktop helpers:
 * window, theme, unread count, opener, mailto queue, announcer, dialogs, autostart and mail-client
 * registration. Helpers that need the application get shell::app() at call time. services() hands
 * out one heap instance that is created on first use and never deleted.
 */
#include "shell/desktop/services.h"

#include "shell/app.h"
#include "shell/desktop/announcer.h"
#include "shell/desktop/autostart.h"
#include "shell/desktop/default_client.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/dialogs.h"

namespace desktop {

namespace {

// Holds no state: each method moves its owned string arguments into the helper and returns the
// helper's result or future unchanged, so any asynchronous behaviour belongs to the helper.
class Services final : public commands::Desktop {
 public:
  void apply_theme(std::string_view theme) override { desktop::apply_theme(shell::app(), theme); }
  void set_unread(std::int64_t count) override { desktop::set_unread(shell::app(), count); }
  void hide() override { shell::app().hide(); }
  void request_exit(int code) override { shell::app().request_exit(code); }

  void open_external(const std::string& url) override { desktop::open_external(shell::app(), url); }
  std::vector<std::string> take_mailto() override { return desktop::take_mailto(); }

  void announce(std::string text, bool alert) override { announcer::announce(std::move(text), alert); }

  std::future<bool> confirm(std::string text, std::string ok, std::string cancel) override {
    return dialogs::confirm(std::move(text), std::move(ok), std::move(cancel));
  }
  std::future<std::optional<std::vector<files::Picked>>> open_files() override {
    return dialogs::open_files();
  }
  void save_file(std::string suggested_name,
                 std::function<void(std::optional<files::Picked>)> done) override {
    dialogs::save_file(std::move(suggested_name), std::move(done));
  }
  void open_file(std::string path, std::function<void(std::optional<std::string>)> done) override {
    desktop::open_file(std::move(path), std::move(done));
  }

  // true picks autostart::enable, false autostart::disable; the optional string is passed back
  // exactly as the chosen helper returns it.
  std::optional<std::string> set_autostart(bool enabled) override {
    return enabled ? autostart::enable() : autostart::disable();
  }
  bool is_default_mail_client() override { return default_client::is_default_mail_client(); }
  bool make_default_mail_client() override { return default_client::make_default_mail_client(); }
};

}  // namespace

// The function-local static is initialised once, on the first call, and C++ makes that
// initialisation safe when several threads make the first call together.
commands::Desktop& services() {
  // Never destroyed: tasks that end while the process exits may still reach it.
  static Services* const one = new Services;
  return *one;
}

}  // namespace desktop
