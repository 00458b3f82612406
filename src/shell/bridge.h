// The bridge between the page in the window "main" and the native side: calls from the page arrive as script
// messages, which are taken (or refused) in their own answer at once; a call's result and events go to the
// page later as data.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace bridge {

// Installs the bootstrap script and the message handler for the window's view. Main thread.
void attach(WebKitWebView* view, WebKitUserContentManager* manager);

// Sends an event to the page. An event nobody listens for is dropped, except the announcements the page
// takes up when it starts ("mailto"; "mail-event" of new mail, a changed folder or a message to open): those
// are kept (at most a few hundred) and delivered in order when the page listens for them. Main thread.
void emit(const std::string& event, std::string payload_json);

// A new document starts loading: its listeners are gone, and on a reload so is what waited for the old page.
void page_reset();

// Whether a URI belongs to the interface's own origin.
bool is_own_origin(const char* uri);

}  // namespace bridge
