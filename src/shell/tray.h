// The tray "main": an application indicator (libayatana-appindicator3, or libappindicator3, loaded at run
// time) with the menu "open", "compose", "quit". desktop::HAS_TRAY follows whether a tray host shows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "error.h"

namespace desktop {

// The indicator libraries tried in order.
inline const std::vector<std::string> TRAY_LIBRARIES{"libayatana-appindicator3.so.1",
                                                     "libappindicator3.so.1"};

// Whether one of the libraries can be loaded and offers what the tray needs. Main thread.
bool tray_library_available(const std::vector<std::string>& names = TRAY_LIBRARIES);

// Builds the tray: the menu (labels through desktop::tr), the picture, the tooltip "Quenlor Mail". An error
// names the step that failed. Main thread, once.
error::Result<void> create_tray(const shell::AppHandle& app);

// Whether the tray was built (whether a host shows it is desktop::HAS_TRAY).
bool tray_built();

// A chosen menu entry: "open" shows the window, "compose" shows it and asks the interface for an empty
// composer, "quit" requests exit with code 0; other ids do nothing.
void tray_menu_event(const shell::AppHandle& app, std::string_view id);

// The tray's tooltip (the indicator's title, which tray hosts show as its tooltip). Main thread; nothing
// without a tray.
void set_tray_tooltip(const std::string& text);

// A start with "--hidden" while the tray was built: the window stays hidden once a tray host shows the icon,
// and is shown when none has done so within the wait. Main thread.
void show_unless_tray_host(const shell::AppHandle& app, unsigned wait_ms = 3000);

}  // namespace desktop
