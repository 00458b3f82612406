// The tray "main": a status notifier item of our own on the session bus (org.kde.StatusNotifierItem) with its
// menu (com.canonical.dbusmenu) "open", "compose", "quit", registered with the tray host's watcher
// (org.kde.StatusNotifierWatcher). desktop::HAS_TRAY follows whether a watcher accepted the item.
#pragma once

#include <string>
#include <string_view>

#include "records/error.h"
#include "shell/app.h"

namespace desktop {

// Whether the session bus the tray lives on can be reached. Main thread.
bool tray_library_available();

// Builds the tray: the menu (labels through desktop::tr), the picture, the tooltip "Quenlor Mail", then
// registers it with every tray host's watcher that appears on the bus. An error names the step that failed.
// Main thread, once.
error::Result<void> create_tray(const shell::AppHandle& app);

// Whether the tray was built (whether a host shows it is desktop::HAS_TRAY).
bool tray_built();

// A chosen menu entry: "open" shows the window, "compose" shows it and asks the interface for an empty
// composer, "quit" requests exit with code 0; other ids do nothing.
void tray_menu_event(const shell::AppHandle& app, std::string_view id);

// The tray's tooltip (the item's title and tooltip, which tray hosts show). Main thread; nothing without a
// tray.
void set_tray_tooltip(const std::string& text);

// A start with "--hidden" while the tray was built: the window stays hidden once a tray host shows the icon,
// and is shown when none has done so within the wait. Main thread.
void show_unless_tray_host(const shell::AppHandle& app, unsigned wait_ms = 3000);

}  // namespace desktop
