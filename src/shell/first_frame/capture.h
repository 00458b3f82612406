// Taking the picture: the web view as it is drawn now, kept under the key of `now` for the next start.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/first_frame/conditions.h"

namespace first_frame {

// Keeps a picture of `view` when it is shown in `window` at the scale `now` gives.
void capture_view(GtkWindow* window, WebKitWebView* view, const Conditions& now);

}  // namespace first_frame
