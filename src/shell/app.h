// The shell part (src/shell/): the desktop program around the core (window, bridge, embedded files, the
// command dispatcher, tray, notifications, dialogs, updater). The only part that uses GTK and WebKit; it may
// use every part of the core.
//
// The application handle: the program's access to its window "main", event emission and exit requests.
// Every operation posts to the main loop and is safe from any thread; window operations on a missing
// window do nothing and never report an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell {

class AppHandle {
 public:
  // Emits an event with a JSON payload to the window "main". Payloads travel as data to the page.
  void emit(std::string event, std::string payload_json) const;
  // desktop::show: unminimize, show, focus.
  void show() const;
  void hide() const;
  // Asks the run loop to exit; the request passes through the run-event callback.
  void request_exit(std::optional<int> code) const;
  AppHandle clone() const { return *this; }
};

// The running application's handle.
AppHandle app();

// Builds the application, runs its loop and returns the process's exit status. The arguments are the
// process's own (program path first).
int run(int argc, char** argv);

}  // namespace shell
