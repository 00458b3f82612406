#include <cstdio>

#include "net/runtime.h"
#include "shell/commands/commands.h"
#include "store/settings.h"

namespace commands {

asio::awaitable<model::Settings> settings_get() {
  co_return settings::get();
}

// A settings file that cannot be written rejects the call; the window then keeps the theme of the stored
// file.
asio::awaitable<OrRejected<model::Settings>> settings_set(Desktop& desktop, model::SettingsPatch patch) {
  if (patch.autostart) {
    if (auto err = desktop.set_autostart(*patch.autostart))
      std::fprintf(stderr, "[autostart] %s\n", err->c_str());
  }
  Result<model::Settings> result = settings::set(patch);
  const model::Theme theme = result ? result->theme : settings::get().theme;
  desktop.apply_theme(theme == model::Theme::Dark    ? "dark"
                      : theme == model::Theme::Light ? "light"
                                                     : "system");
  co_return OrRejected<model::Settings>{std::move(result)};
}

// The external tools run on the blocking pool; the task waits for them.
asio::awaitable<bool> is_default_mail_client(Desktop& desktop) {
  return net::blocking([&desktop] { return desktop.is_default_mail_client(); });
}
asio::awaitable<bool> make_default_mail_client(Desktop& desktop) {
  return net::blocking([&desktop] { return desktop.make_default_mail_client(); });
}

}  // namespace commands
