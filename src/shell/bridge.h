// The bridge between the page in the window "main" and the native side: calls from the page arrive as script
// messages and are answered through the message's reply; events go to the page as data.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace bridge {

// Installs the bootstrap script and the message handler for the window's view. Main thread.
void attach(WebKitWebView* view, WebKitUserContentManager* manager);

// Sends an event to the page. Until the page listens for that event, events are kept (at most a few hundred
// per page) and delivered in order when it does. Main thread.
void emit(const std::string& event, std::string payload_json);

// A new document starts loading: its listeners are gone.
void page_reset();

// Whether a URI belongs to the interface's own origin.
bool is_own_origin(const char* uri);

}  // namespace bridge
