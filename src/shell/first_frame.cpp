#include "shell/first_frame.h"

#include <cairo.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "records/json.h"
#include "records/model.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/start_frame.h"
#include "store/store.h"

namespace first_frame {

namespace {

// The picture gives way after this long at the latest, whatever the page says by then.
constexpr guint kGiveWayLimitMs = 12000;

struct Click {
  double x = 0, y = 0;
};

struct State {
  GtkWidget* area = nullptr;  // the drawing area over the view, while the picture is up
  cairo_surface_t* surface = nullptr;
  std::string pixels;                    // the surface's memory
  cairo_surface_t* on_server = nullptr;  // the picture copied to the display server, where it has one
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  guint limit = 0;
  gulong key_handler = 0;
  bool loaded = false;  // the page's document has loaded
  bool keep = false;    // the page last said it shows the mail screen as a start would
  bool pressed = false;
  bool opened_with_picture = false;
  std::vector<Click> clicks;    // on the picture, not yet handed to the page
  std::vector<GdkEvent*> keys;  // pressed while the picture was up
};

State& state() {
  static State s;
  return s;
}

const char* theme_name(model::Theme t) {
  switch (t) {
    case model::Theme::Dark:
      return "dark";
    case model::Theme::Light:
      return "light";
    default:
      return "system";
  }
}

// The language the page takes (from the process's locale) and the one the shell's texts take.
std::string language() {
  std::string out;
  for (int category : {LC_CTYPE, LC_MESSAGES}) {
    const char* name = std::setlocale(category, nullptr);
    out += name ? name : "";
    out += ';';
  }
  const gchar* const* names = g_get_language_names();
  out += names && names[0] ? names[0] : "";
  return out;
}

// Hands the clicks made on the picture to the page: a drawn row is followed as if clicked there (the page
// opens its message once its live list is there), a live row is clicked.
void deliver_clicks() {
  auto& s = state();
  if (!s.loaded || !s.view) return;
  static constexpr const char* kBody =
      "const e = document.elementFromPoint(x, y);"
      "const row = e && (e.closest('#qm-start a[href^=\"#open=\"]') || "
      "e.closest('[role=\"option\"][data-id]'));"
      "if (row) row.click();"
      "return row ? row.getAttribute('data-id') : null;";
  for (const Click& c : std::exchange(s.clicks, {})) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "x", "d", c.x);
    g_variant_dict_insert(&args, "y", "d", c.y);
    webkit_web_view_call_async_javascript_function(s.view, kBody, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

void give_way() {
  auto& s = state();
  if (s.limit) g_source_remove(s.limit);
  s.limit = 0;
  if (!s.area) return;
  gtk_widget_destroy(std::exchange(s.area, nullptr));
  if (s.view) gtk_widget_queue_draw(GTK_WIDGET(s.view));
  if (s.on_server && s.window && gtk_widget_get_window(GTK_WIDGET(s.window))) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(gtk_widget_get_window(GTK_WIDGET(s.window)), nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  cairo_surface_destroy(std::exchange(s.on_server, nullptr));
  cairo_surface_destroy(std::exchange(s.surface, nullptr));
  std::string().swap(s.pixels);
  if (s.window && s.key_handler) g_signal_handler_disconnect(s.window, s.key_handler);
  s.key_handler = 0;
  deliver_clicks();
  // Keys pressed meanwhile reach the page now, in their order.
  for (GdkEvent* e : std::exchange(s.keys, {})) {
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  auto& s = state();
  if (!s.surface) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(s.surface, &sx, &sy);
  // Shown at another size or scale than it was taken at, it would not match the page under it.
  if (gtk_widget_get_allocated_width(widget) * scale != cairo_image_surface_get_width(s.surface) ||
      gtk_widget_get_allocated_height(widget) * scale != cairo_image_surface_get_height(s.surface) ||
      static_cast<int>(sx) != scale) {
    g_idle_add(
        [](gpointer) -> gboolean {
          give_way();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return FALSE;
  }
  cairo_set_source_surface(cr, s.on_server ? s.on_server : s.surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  static bool told = false;
  if (!std::exchange(told, true)) g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: the picture was drawn");
  return TRUE;
}

// On X11 a window shows black from its mapping until the program's first draw, and that draw would first send
// the picture's pixels to the display server. They are sent when the drawing area gets its window, before the
// window is mapped, and become the window's background, which the server fills in at the mapping: the first
// frame is the picture. Where the similar surface is one in memory (Wayland, where a window shows first what
// the program drew) the picture is drawn as it is.
void on_area_realize(GtkWidget* widget, gpointer) {
  auto& s = state();
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!s.surface || s.on_server || !window) return;
  const int scale = gtk_widget_get_scale_factor(widget);
  cairo_surface_t* copy = gdk_window_create_similar_surface(
      window, CAIRO_CONTENT_COLOR, cairo_image_surface_get_width(s.surface) / scale,
      cairo_image_surface_get_height(s.surface) / scale);
  if (cairo_surface_status(copy) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(copy) != CAIRO_SURFACE_TYPE_XLIB) {
    cairo_surface_destroy(copy);
    return;
  }
  cairo_t* cr = cairo_create(copy);
  cairo_set_source_surface(cr, s.surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(copy);
  s.on_server = copy;
  if (GdkWindow* top = s.window ? gtk_widget_get_window(GTK_WIDGET(s.window)) : nullptr) {
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(copy);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(top, pattern);
    G_GNUC_END_IGNORE_DEPRECATIONS
    cairo_pattern_destroy(pattern);
  }
}

// The view under the picture is not drawn: its first draw waits for the web process's first frame, which
// would hold the window's first frame (the picture) back until the web process is up.
gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer) {
  return state().area != nullptr;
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
  auto& s = state();
  if (!s.area) return FALSE;
  s.keys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return TRUE;
}

}  // namespace

int screen_scale() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

namespace {

// The resolution text is drawn at (the desktop's text scaling and GDK_DPI_SCALE): a picture taken with
// larger or smaller text would not match the page under it.
std::string text_resolution() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return "";
  gtk_settings_get_for_screen(screen);  // the toolkit's settings set the screen's resolution
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", gdk_screen_get_resolution(screen));
  return text;
}

}  // namespace

std::string key(const Conditions& now) {
  const auto settings = store::read_json<model::Settings>(settings::path());
  json::Value::Array ids;
  for (const auto& a : accounts::list()) ids.emplace_back(a.id);
  json::Value::Object k{{"width", json::Value(now.width)},
                        {"height", json::Value(now.height)},
                        {"maximized", json::Value(now.maximized)},
                        {"scale", json::Value(now.scale)},
                        {"theme", json::Value(theme_name(settings ? settings->theme : model::Theme::System))},
                        {"dark", json::Value(now.dark)},
                        {"accounts", json::Value(std::move(ids))},
                        {"language", json::Value(language())},
                        {"text", json::Value(text_resolution())}};
  return json::write(json::Value(std::move(k)));
}

GtkWidget* wrap(WebKitWebView* view, GtkWindow* window, const Conditions& now, bool start_screen_served) {
  auto& s = state();
  s.view = view;
  s.window = window;
  if (!start_screen_served || now.width <= 0 || now.height <= 0) return GTK_WIDGET(view);
  auto picture = start_frame::load(key(now));
  if (!picture) return GTK_WIDGET(view);
  s.pixels = std::move(picture->pixels);
  s.surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(s.pixels.data()), CAIRO_FORMAT_ARGB32,
      static_cast<int>(picture->width), static_cast<int>(picture->height), static_cast<int>(picture->stride));
  if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(std::exchange(s.surface, nullptr));
    std::string().swap(s.pixels);
    return GTK_WIDGET(view);
  }
  cairo_surface_set_device_scale(s.surface, now.scale, now.scale);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  s.area = gtk_drawing_area_new();
  gtk_widget_add_events(s.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(s.area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect_after(s.area, "realize", G_CALLBACK(on_area_realize), nullptr);
  g_signal_connect(s.area, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(s.area, "button-release-event", G_CALLBACK(on_release), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s.area);
  g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), nullptr);
  s.opened_with_picture = true;
  gtk_widget_show(s.area);
  gtk_widget_show(overlay);
  s.key_handler = g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  s.limit = g_timeout_add(
      kGiveWayLimitMs,
      [](gpointer) -> gboolean {
        state().limit = 0;
        give_way();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return overlay;
}

bool showing() {
  return state().area != nullptr;
}

bool page_said(std::string_view word) {
  auto& s = state();
  if (word == "live") {
    // For measurements of the start (G_MESSAGES_DEBUG=quenlor prints it with the time of day).
    static bool told = false;
    if (!std::exchange(told, true))
      g_log("quenlor", G_LOG_LEVEL_DEBUG, "start: the page drew its live list%s",
            s.area ? "; the picture gives way" : "");
    give_way();
  } else if (word == "keep") {
    s.keep = true;
  } else if (word == "drop") {
    s.keep = false;
  }
  return s.opened_with_picture;
}

void page_loaded() {
  state().loaded = true;
  deliver_clicks();
}

void page_failed() {
  auto& s = state();
  s.clicks.clear();
  s.keep = false;
  give_way();
}

void capture(GtkWindow* window, WebKitWebView* view, const Conditions& now) {
  auto& s = state();
  if (!s.keep || s.area || !window || !view || !gtk_widget_get_visible(GTK_WIDGET(window)) ||
      !gtk_widget_get_mapped(GTK_WIDGET(view)))
    return;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  if (width <= 0 || height <= 0 || scale != now.scale) return;
  start_frame::Picture picture;
  picture.width = static_cast<std::uint32_t>(width * scale);
  picture.height = static_cast<std::uint32_t>(height * scale);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width * scale);
  if (stride <= 0) return;
  picture.stride = static_cast<std::uint32_t>(stride);
  picture.pixels.assign(static_cast<std::size_t>(stride) * picture.height, '\0');
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture.pixels.data()),
                                          CAIRO_FORMAT_ARGB32, width * scale, height * scale, stride);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(view), cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  auto kept = start_frame::save(key(now), picture);
  if (!kept) std::fprintf(stderr, "[store] start frame: %s\n", kept.error().detail.value_or("").c_str());
}

}  // namespace first_frame
