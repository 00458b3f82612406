// Installing a verified package over the running one.
#pragma once

#include <string>
#include <string_view>

#include "shell/updater/outcome.h"

namespace updater {

// Replaces the file at `target` with `package` atomically (a temporary file beside it, its mode taken
// over, renamed over it); a symbolic link is followed to the file it names.
Status replace_file(const std::string& target, std::string_view package);

}  // namespace updater
