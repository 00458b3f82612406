// What a screen reader is told without a change of focus: the interface's notices, errors and the row the
// keyboard moved to. The web view's own live regions are not passed on to every screen reader; a label of the
// window that shows with the text is (an info bar, or an alert for a failure), and it never takes the focus,
// the pointer or any room on screen.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace announcer {

// The window's content with the announcing label laid over it (the label is transparent and lets the pointer
// through). Main thread.
GtkWidget* wrap(GtkWidget* content);

// Says the text: the label shows it anew, also when it is the text said last. An empty text says nothing.
// Safe from any thread; before wrap() it does nothing.
void announce(std::string text, bool alert);

}  // namespace announcer
