// The tray's bus: a start goes on without a tray when the session bus cannot be reached.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/desktop/tray.h"

namespace {

TEST(ShellTray, NoSessionBusMeansNoTray) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlor-no-bus", 1);
  EXPECT_FALSE(desktop::tray_library_available());
  EXPECT_FALSE(desktop::tray_built());
}

}  // namespace
