// The desktop as the commands see it: the window "main", the tray, the link queue, the dialogs, the opener,
// launch at login and the mail-handler registration of this program.
#pragma once

#include "shell/commands/desktop.h"

namespace desktop {

// The program's one desktop; it lives as long as the process.
commands::Desktop& services();

}  // namespace desktop
