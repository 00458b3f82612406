// The GTK and WebKit objects of the running program. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct UiState {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;  // the window "main", once the start-up hook created it
  WebKitWebView* view = nullptr;
  bool automation = false;  // test build started with --automation
  bool set_up = false;      // the start-up hook has run
  int exit_status = 0;
  bool restart = false;
  std::vector<std::string> argv;  // the process's own arguments, for a restart
};

UiState& ui();

}  // namespace shell
