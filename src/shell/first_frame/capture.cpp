/*
 * Draws the web view into an ARGB32 buffer at device pixels and hands it to the disk queue, which
 * saves it under the key of the conditions at capture time.
 */
#include "shell/first_frame/capture.h"

#include <cairo.h>

#include <cstdio>

#include "shell/disk.h"
#include "store/start_frame.h"

namespace first_frame {

void capture_view(GtkWindow* window, WebKitWebView* view, const Conditions& now) {
  if (!window || !view || !gtk_widget_get_visible(GTK_WIDGET(window)) ||
      !gtk_widget_get_mapped(GTK_WIDGET(view)))
    return;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  // A scale other than now.scale would store pixels that do not match the key's scale.
  if (width <= 0 || height <= 0 || scale != now.scale) return;
  start_frame::Picture picture;
  picture.width = static_cast<std::uint32_t>(width * scale);
  picture.height = static_cast<std::uint32_t>(height * scale);
  // For example, 800 by 600 logical pixels at scale 2 give 1600 by 1200 pixels, a 6400-byte stride
  // and a 7,680,000-byte buffer.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width * scale);
  if (stride <= 0) return;
  picture.stride = static_cast<std::uint32_t>(stride);
  picture.pixels.assign(static_cast<std::size_t>(stride) * picture.height, '\0');
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture.pixels.data()),
                                          CAIRO_FORMAT_ARGB32, width * scale, height * scale, stride);
  // With the device scale set, the view draws in logical coordinates and fills every device pixel.
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(GTK_WIDGET(view), cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // The surface is destroyed before the pixels move into the job, so nothing draws into them
  // afterwards.
  cairo_surface_destroy(surface);
  // Written away from the main thread, after what was handed to the disk before; a removal of the picture
  // (an account went) that comes before the write keeps it from being written.
  disk::run([k = key(now), picture = std::move(picture), taken_at = start_frame::removals()] {
    auto kept = start_frame::save(k, picture, taken_at);
    if (!kept) std::fprintf(stderr, "[store] start frame: %s\n", kept.error().detail.value_or("").c_str());
  });
}

}  // namespace first_frame
