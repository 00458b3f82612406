// The desktop around the window "main": showing it, its theme and close rule, navigation rules, and the
// queue of mailto links.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace desktop {

// Whether the tray was built (set once by the start-up hook).
extern std::atomic<bool> HAS_TRAY;

// Unminimize, show and focus the window "main".
void show(const shell::AppHandle& app);

// "system", "light" or "dark": the window follows the desktop, or is forced light or dark.
void apply_theme(const shell::AppHandle& app, std::string_view theme);

// The German text when the system locale starts with "de" (any case) or cannot be read; English otherwise.
std::string tr(std::string_view german, std::string_view english);
// The same rule for a given locale name (nullptr: not determinable).
bool locale_is_german(const char* locale);

// Addresses the window may show: the interface's own origin and the inline documents of its frames
// ("about:srcdoc", also with a fragment); no other "about:" address.
bool is_app_url(std::string_view url);

// http(s) goes to the desktop's browser, mailto to the link queue; everything else is dropped.
void open_external(const shell::AppHandle& app, const std::string& url);

// The opener: opens a local file with the desktop's default application for its type. `done` gets the
// desktop's message when that fails, nothing on success; it is called exactly once, on the main thread. The
// file is handed over as a file URI, never through a command line. Safe from any thread.
void open_file(std::string path, std::function<void(std::optional<std::string>)> done);

// What one link may bring: at most 1 MiB of it is queued (the interface reads at most 100,000 characters of
// body and 1,000 of subject from that, and says when it cut something off).
inline constexpr std::size_t MAILTO_MAX_LINK = 1u << 20;
// The interface opens the newest of the links it takes: the queue keeps the newest 8, older ones make room.
inline constexpr std::size_t MAILTO_MAX_QUEUED = 8;

// Queued mailto links, in arrival order.
struct MailtoQueue {
  std::mutex mutex;
  std::vector<std::string> links;
};
extern MailtoQueue MAILTO;

// Appends the link (cut to MAILTO_MAX_LINK, never inside a character or a %-escape; the oldest link leaves
// when MAILTO_MAX_QUEUED are waiting) and announces it with the event "mailto" (payload null).
void push_mailto(const shell::AppHandle& app, std::string url);
// Queues every argument after the first (the program path) that starts with "mailto:" in any letter case.
void mailto_from_args(const shell::AppHandle& app, const std::vector<std::string>& args);
// Takes every queued link at once.
std::vector<std::string> take_mailto();

// The unread count last shown (-1 before the first call).
extern std::atomic<std::int64_t> UNREAD_LAST;
// Shows the unread count in the tray's tooltip and on the window's launcher badge; a repeated count changes
// nothing.
void set_unread(const shell::AppHandle& app, std::int64_t count);
// "Quenlor Mail" for counts below 1, else "Quenlor Mail – N ungelesen" (or "unread").
std::string unread_tooltip(std::int64_t count);

// The window's close request: refused; hides the window when a tray exists and the settings let the window
// go to the tray, otherwise requests exit with code 0.
void close_requested(const shell::AppHandle& app);

}  // namespace desktop
