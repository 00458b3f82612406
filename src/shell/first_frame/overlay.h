// The picture over the web view: a drawing area stacked on the view that paints the kept picture from the
// window's first frame, while the view under it is not drawn. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "store/start_frame.h"

namespace first_frame::overlay {

// The view under `picture` (taken at `scale`), as the widget to put into `window`; nothing when the picture
// cannot be drawn. `mismatch` is called (from an idle) when the picture is shown at another size or scale
// than it was taken at. The picture's drawing area is `area()` until `remove`.
GtkWidget* build(WebKitWebView* view, GtkWindow* window, start_frame::Picture picture, int scale,
                 void (*mismatch)());

GtkWidget* area();

// Takes the picture away: the view is drawn again.
void remove();

}  // namespace first_frame::overlay
