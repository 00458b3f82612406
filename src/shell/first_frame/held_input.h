// What the user does while the picture is up, held for the page: clicks on the picture go to the page once
// its document has loaded (a row clicked opens its message), keys pressed are handed to it in their order
// once the picture has given way. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace first_frame::held_input {

// Starts holding the clicks on `picture` and the keys pressed in `window`, for `view`.
void hold(GtkWidget* picture, GtkWindow* window, WebKitWebView* view);

// The page's document has loaded: the clicks held go to it now, and later ones at once.
void page_loaded();

// The picture has given way: clicks held go to the page once it has loaded, keys held go to it now.
void release();

// The page will never show: the clicks held are dropped.
void drop_clicks();

}  // namespace first_frame::held_input
