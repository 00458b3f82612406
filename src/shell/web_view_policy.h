// What the web engine would otherwise do on its own, decided by the program: the right-click menu and
// downloads.
//
// The engine's own menu offers, in every frame and so inside a message too, items that fetch, save or
// navigate (download the linked file, save the image, open a link or an image in the frame or a new window,
// reload, back). The program keeps only items that act on the page's text: copying and selecting everywhere,
// and in text fields cutting, pasting and the spelling and input-method items. A link the program would open
// (http, https, mailto) gets "Open Link", which hands it to the program's own link rule; every link keeps
// "Copy Link Address". Downloads: the program starts none through the engine (the updater fetches with its
// own client), so every download the engine starts is cancelled before it writes anything.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace web_view_policy {

// Whether an item of the engine's own menu, by its action, may stay.
bool keeps(WebKitContextMenuAction action);

// Whether a link is one the program opens: http and https (the desktop's browser) and mailto (the composer).
bool opens_link(std::string_view uri);

// Leaves in the menu only what `keeps` allows (a submenu without such an action keeps what is allowed in it
// and goes when nothing is), without separators at the ends or two in a row, and puts "Open Link" first for
// `link_uri` (may be null) when `opens_link` says so. The label of that item is desktop::tr's.
void decide(WebKitContextMenu* menu, const char* link_uri);

// The action behind "Open Link": takes the address as its string parameter and hands it to
// desktop::open_external.
GAction* open_link_action();

// Cancels every download of the context as soon as it starts (the program starts none through the engine).
void refuse_downloads(WebKitWebContext* context);

// Connects the menu rule to the view and the download refusal to its context.
void attach(WebKitWebView* view);

}  // namespace web_view_policy
