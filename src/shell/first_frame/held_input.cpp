#include "shell/first_frame/held_input.h"

#include <utility>
#include <vector>

namespace first_frame::held_input {

namespace {

struct Click {
  double x = 0, y = 0;
};

struct State {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  gulong key_handler = 0;
  bool loaded = false;  // the page's document has loaded
  bool pressed = false;
  std::vector<Click> clicks;    // on the picture, not yet handed to the page
  std::vector<GdkEvent*> keys;  // pressed while the picture was up
};

State& state() {
  static State s;
  return s;
}

// Hands the clicks made on the picture to the page: a drawn row is followed as if clicked there (the page
// opens its message once its live list is there), a live row is clicked. The page's pixels are the window's
// only at the normal text size: a larger one zooms the page, so the point is taken at the page's scale.
void deliver_clicks() {
  auto& s = state();
  if (!s.loaded || !s.view) return;
  static constexpr const char* kBody =
      "const zoom = width > 0 && innerWidth > 0 ? innerWidth / width : 1;"
      "const e = document.elementFromPoint(x * zoom, y * zoom);"
      "const row = e && (e.closest('#qm-start a[href^=\"#open=\"]') || "
      "e.closest('[data-ui=\"row\"][data-id]'));"
      "if (row) row.click();"
      "return row ? row.getAttribute('data-id') : null;";
  const double width = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  for (const Click& c : std::exchange(s.clicks, {})) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "x", "d", c.x);
    g_variant_dict_insert(&args, "y", "d", c.y);
    g_variant_dict_insert(&args, "width", "d", width);
    webkit_web_view_call_async_javascript_function(s.view, kBody, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) state().pressed = true;
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer) {
  auto& s = state();
  if (event->button != GDK_BUTTON_PRIMARY || !std::exchange(s.pressed, false)) return TRUE;
  s.clicks.push_back({event->x, event->y});
  deliver_clicks();
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  state().keys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return TRUE;
}

}  // namespace

void hold(GtkWidget* picture, GtkWindow* window, WebKitWebView* view) {
  auto& s = state();
  s.view = view;
  s.window = window;
  gtk_widget_add_events(picture, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(picture, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(picture, "button-release-event", G_CALLBACK(on_release), nullptr);
  s.key_handler = g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
}

void page_loaded() {
  state().loaded = true;
  deliver_clicks();
}

void release() {
  auto& s = state();
  if (s.window && s.key_handler) g_signal_handler_disconnect(s.window, s.key_handler);
  s.key_handler = 0;
  deliver_clicks();
  // Keys pressed meanwhile reach the page now, in their order.
  for (GdkEvent* e : std::exchange(s.keys, {})) {
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

void drop_clicks() {
  state().clicks.clear();
}

}  // namespace first_frame::held_input
