// The message frames' height, measured without giving the page a way into them.
//
// A message frame is a sandboxed srcdoc frame with an opaque origin and no scripts of its own: the page can
// neither read its document nor be reached from it. Its height is measured by a user script of the shell
// that runs in a script world of its own inside every subframe showing an inline document: it reads the
// document's height and the frame's viewport height and posts both, as numbers, to the parent page, which
// sizes the frame. Nothing of the message can run in that world, and the script reads nothing but sizes.
#pragma once

#include <webkit2/webkit2.h>

namespace frames {

// The name of the script world the measuring script runs in.
inline constexpr const char* WORLD = "quenlor-frames";

// Installs the measuring script into every subframe of the view's content manager.
void attach(WebKitUserContentManager* manager);

}  // namespace frames
