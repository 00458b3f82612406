// The default icon of the program's windows.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shell {

// The application icon as 256 x 256 RGBA pixels (8 bits per channel, rows top to bottom, no padding:
// 262,144 bytes), made from the logo picture held in the program. A new reference; nullptr when the picture
// cannot be read.
GdkPixbuf* default_window_icon();

}  // namespace shell
