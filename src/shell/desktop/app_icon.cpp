/*
 * Decodes the embedded PNG logo with a pixbuf loader, scales it to 256 x 256 and makes sure the
 * result has an alpha channel.
 */
#include "shell/desktop/app_icon.h"

#include "shell/desktop/tray_icon.h"

namespace shell {

GdkPixbuf* default_window_icon() {
  constexpr int kSize = 256;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const auto png = desktop::tray_icon_png();
  bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // close runs even if the write failed, and either failure yields no picture.
  read = gdk_pixbuf_loader_close(loader, nullptr) && read;
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkPixbuf* icon = picture ? gdk_pixbuf_scale_simple(picture, kSize, kSize, GDK_INTERP_BILINEAR) : nullptr;
  // The picture belongs to the loader; the scaled copy is a separate reference, so the loader can
  // go.
  g_object_unref(loader);
  if (icon && !gdk_pixbuf_get_has_alpha(icon)) {
    // FALSE keeps every pixel opaque; no colour is made transparent.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    g_object_unref(icon);
    icon = with_alpha;
  }
  return icon;
}

}  // namespace shell
