// The window's first frame: a picture of the mail screen as the last session left it (store/start_frame.h),
// shown on top of the web view from the moment the window maps, before the web process has drawn anything,
// until the page has drawn its live list. Main thread only.
//
// A picture is kept when the window is hidden (also at exit) while the page says it shows the mail screen as
// a start would (the last account's inbox from its top, nothing open, searched or selected). It is shown only
// where nothing it depends on changed: window size and maximized state, scale, theme setting and look, the
// account list, the language and the size of text; and only over the same start screen drawn in the served
// page, which stands under it with the same rows: a start screen kept after the picture (rows deleted, read
// or come since) leaves it unshown. Clicks on the picture go to the page once it runs (a row clicked opens
// its message); keys pressed are handed to the page once the picture has given way.
//
// This file ties the parts together, in first_frame/: the key of what a picture depends on (conditions), the
// picture over the view (overlay), the clicks and keys held for the page (held_input), taking a picture
// (capture).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/first_frame/conditions.h"

namespace first_frame {

// The widget to put into the window: the view alone, or the view under the kept picture when it fits `now`
// (whose `screen` is the one the served page draws). Call once, when the window is built.
GtkWidget* wrap(WebKitWebView* view, GtkWindow* window, const Conditions& now);

// Whether the picture is up.
bool showing();

// The page's word: "live" (its live list is drawn: the picture gives way), "keep" (it shows the mail screen
// as a start would) or "drop" (it shows something else). Returns whether this start opened with a picture.
bool page_said(std::string_view word);

// The page's document has loaded (clicks on the picture are handed to it now), or will never show.
void page_loaded();
void page_failed();

// The page has reported the start screen it shows, as the text kept for the next start
// (store/start_screen.h). A kept picture of another screen is stale and removed; the next picture is taken
// for this one.
void screen_reported(std::string text);

// Keeps a picture of the view now, when the page last said "keep", for the screen it last reported. Before
// the window hides.
void capture(GtkWindow* window, WebKitWebView* view, const Conditions& now);

}  // namespace first_frame
