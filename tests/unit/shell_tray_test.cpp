// The tray's library: a start goes on without a tray when no usable indicator library can be loaded.
#include <gtest/gtest.h>

#include "tray.h"

namespace {

TEST(ShellTray, NoUsableIndicatorLibraryMeansNoTray) {
  // Missing, and present but without the indicator's functions.
  EXPECT_FALSE(desktop::tray_library_available({"libquenlor-no-such-indicator.so.1", "libc.so.6"}));
  EXPECT_FALSE(desktop::tray_built());
}

}  // namespace
