#include "shell/first_frame/overlay.h"

#include <cairo.h>

#include <string>
#include <utility>

namespace first_frame::overlay {

namespace {

struct State {
  GtkWidget* area = nullptr;  // the drawing area over the view, while the picture is up
  cairo_surface_t* surface = nullptr;
  std::string pixels;                    // the surface's memory
  cairo_surface_t* on_server = nullptr;  // the picture copied to the display server, where it has one
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  void (*mismatch)() = nullptr;
};

State& state() {
  static State s;
  return s;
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
          if (auto mismatch = state().mismatch) mismatch();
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

}  // namespace

GtkWidget* build(WebKitWebView* view, GtkWindow* window, start_frame::Picture picture, int scale,
                 void (*mismatch)()) {
  auto& s = state();
  s.view = view;
  s.window = window;
  s.mismatch = mismatch;
  s.pixels = std::move(picture.pixels);
  s.surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(s.pixels.data()), CAIRO_FORMAT_ARGB32, static_cast<int>(picture.width),
      static_cast<int>(picture.height), static_cast<int>(picture.stride));
  if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(std::exchange(s.surface, nullptr));
    std::string().swap(s.pixels);
    return nullptr;
  }
  cairo_surface_set_device_scale(s.surface, scale, scale);

  GtkWidget* stack = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(stack), GTK_WIDGET(view));
  s.area = gtk_drawing_area_new();
  g_signal_connect(s.area, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect_after(s.area, "realize", G_CALLBACK(on_area_realize), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(stack), s.area);
  g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), nullptr);
  gtk_widget_show(s.area);
  gtk_widget_show(stack);
  return stack;
}

GtkWidget* area() {
  return state().area;
}

void remove() {
  auto& s = state();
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
}

}  // namespace first_frame::overlay
