// What the commands need of the desktop: the window "main" (theme, unread count, hiding, exit), links,
// dialogs, opening a file, launch at login and the mail-handler registration. The GTK program implements it
// (desktop::services()); the commands' tests give a fake. The command layer itself uses no GTK.
//
// Every operation is safe from any thread. The window operations return at once and never report errors.
// Dialog answers and the opener's result arrive later, once the user or the desktop answered; the waiting
// task holds no thread meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.h"

namespace commands {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // "system", "light" or "dark": the window follows the desktop, or is forced light or dark.
  virtual void apply_theme(std::string_view theme) = 0;
  // The unread count in the tray's tooltip and on the launcher badge.
  virtual void set_unread(std::int64_t count) = 0;
  // Hides the window "main" (the exit sequence runs with the window gone).
  virtual void hide() = 0;
  // Asks the run loop to exit with the code; the request passes through commands::on_run_event.
  virtual void request_exit(int code) = 0;

  // http(s) goes to the desktop's browser, mailto to the link queue; everything else is dropped.
  virtual void open_external(const std::string& url) = 0;
  // Takes every queued mailto link at once, in arrival order.
  virtual std::vector<std::string> take_mailto() = 0;

  // Tells a screen reader the text without moving the focus; `alert` for a failure.
  virtual void announce(std::string text, bool alert) = 0;

  // The message dialog: true for the affirmative button, false otherwise.
  virtual std::future<bool> confirm(std::string text, std::string ok, std::string cancel) = 0;
  // The open-file dialog for attachments: the chosen entries, or nothing when the user cancelled.
  virtual std::future<std::optional<std::vector<files::Picked>>> open_files() = 0;
  // The save-file dialog with a suggested name; `done` gets the chosen entry or nothing, exactly once.
  virtual void save_file(std::string suggested_name,
                         std::function<void(std::optional<files::Picked>)> done) = 0;
  // Opens a local file with the desktop's application for its type; `done` gets the desktop's message when
  // that fails, nothing on success, exactly once.
  virtual void open_file(std::string path, std::function<void(std::optional<std::string>)> done) = 0;

  // Launch at login switched on or off; the error's text on failure.
  virtual std::optional<std::string> set_autostart(bool enabled) = 0;
  // The mail-handler registration. These block (external tools): call them on the blocking pool.
  virtual bool is_default_mail_client() = 0;
  virtual bool make_default_mail_client() = 0;
};

}  // namespace commands
