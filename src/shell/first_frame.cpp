#include "shell/first_frame.h"

#include <string>
#include <utility>

#include "records/json_value.h"
#include "shell/disk.h"
#include "shell/first_frame/capture.h"
#include "shell/first_frame/held_input.h"
#include "shell/first_frame/overlay.h"
#include "store/start_frame.h"

namespace first_frame {

namespace {

// The picture gives way after this long at the latest, whatever the page says by then.
constexpr guint kGiveWayLimitMs = 12000;

struct State {
  guint limit = 0;
  bool keep = false;  // the page last said it shows the mail screen as a start would
  bool opened_with_picture = false;
  std::string kept_screen;  // the start screen the kept picture shows (at first: the one kept at start)
  std::string reported;     // the start screen the page reported last, "" before it did
};

State& state() {
  static State s;
  return s;
}

// The names of the fields that differ between two reports of the screen, or two pictures' conditions, for the
// debug lines of a picture dropped or not shown.
std::string changed_fields(std::string_view before, std::string_view after) {
  auto a = json::parse(before);
  auto b = json::parse(after);
  if (!a || !b || !a->is_object() || !b->is_object()) return "all";
  std::string names;
  for (const auto& [key, value] : b->as_object()) {
    const json::Value* old = a->find(key);
    if (old && *old == value) continue;
    if (!names.empty()) names += ", ";
    names += key;
  }
  return names;
}

void give_way() {
  auto& s = state();
  if (s.limit) g_source_remove(s.limit);
  s.limit = 0;
  if (!overlay::area()) return;
  overlay::remove();
  held_input::release();
}

}  // namespace

GtkWidget* wrap(WebKitWebView* view, GtkWindow* window, const Conditions& now) {
  auto& s = state();
  s.kept_screen = now.screen;
  if (now.screen.empty() || now.width <= 0 || now.height <= 0) {
    g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: no picture (%s)",
          now.screen.empty() ? "no start screen is kept" : "no window size is kept");
    return GTK_WIDGET(view);
  }
  const std::string wanted = key(now);
  auto picture = start_frame::load(wanted);
  if (!picture) {
    // For measurements and tests (G_MESSAGES_DEBUG=quenlor): what differs from the kept picture's conditions.
    if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "quenlor")) {
      const auto kept = start_frame::kept_key();
      const std::string why = kept ? "kept for another " + changed_fields(*kept, wanted) : "none is kept";
      g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: no picture (%s)", why.c_str());
    }
    return GTK_WIDGET(view);
  }
  GtkWidget* stack = overlay::build(view, window, std::move(*picture), now.scale, give_way);
  if (!stack) return GTK_WIDGET(view);
  held_input::hold(overlay::area(), window, view);
  s.opened_with_picture = true;
  s.limit = g_timeout_add(
      kGiveWayLimitMs,
      [](gpointer) -> gboolean {
        state().limit = 0;
        give_way();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return stack;
}

bool showing() {
  return overlay::area() != nullptr;
}

bool page_said(std::string_view word) {
  auto& s = state();
  if (word == "live") {
    // For measurements of the start (G_MESSAGES_DEBUG=quenlor prints it with the time of day).
    static bool told = false;
    if (!std::exchange(told, true))
      g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: the page drew its live list%s",
            showing() ? "; the picture gives way" : "");
    give_way();
  } else if (word == "keep") {
    s.keep = true;
  } else if (word == "drop") {
    s.keep = false;
  }
  return s.opened_with_picture;
}

void page_loaded() {
  held_input::page_loaded();
}

void page_failed() {
  held_input::drop_clicks();
  state().keep = false;
  give_way();
}

void screen_reported(std::string text) {
  auto& s = state();
  if (text != s.kept_screen) {
    // Rows the picture shows may be gone (deleted, read, moved) or new ones come: it is not shown again.
    // The two screens are compared field by field only when the debug line is shown.
    if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "quenlor"))
      g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: the start screen changed (%s); the picture is dropped",
            changed_fields(s.kept_screen, text).c_str());
    disk::run([] { start_frame::discard(); });
    s.kept_screen = text;
  }
  s.reported = std::move(text);
}

void capture(GtkWindow* window, WebKitWebView* view, const Conditions& now) {
  auto& s = state();
  if (!s.keep || showing()) {
    g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: no picture taken (%s)",
          showing() ? "the picture still shows" : "the page shows no start screen");
    return;
  }
  g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: the picture is taken");
  // The page's last report is kept already or on its way to the disk: the picture shows that screen.
  Conditions taken = now;
  if (!s.reported.empty()) taken.screen = s.reported;
  capture_view(window, view, taken);
  s.kept_screen = taken.screen;
}

}  // namespace first_frame
