// The tray's picture, embedded in the program.
#pragma once

#include <span>

namespace desktop {

// The PNG bytes of the 64 x 64 tray picture.
std::span<const unsigned char> tray_icon_png();

}  // namespace desktop
