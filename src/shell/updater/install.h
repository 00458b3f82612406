// Installing a verified package over the running one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/outcome.h"

namespace updater {

// The installed package a path names: the file a symbolic link points to, resolved; its failure's text when
// it is missing or no regular file.
Outcome<std::string> installed_file(const std::string& target);

// Replaces the file at `target` with `package` atomically (a temporary file beside it, its mode taken
// over, renamed over it); a symbolic link is followed to the file it names.
Status replace_file(const std::string& target, std::string_view package);

// Installs a downloaded package (the open file `fd` at `downloaded`) over `target`: given the target's mode,
// synced and renamed over it when both are in one folder, otherwise copied beside the target first. The
// downloaded file is gone afterwards either way it succeeds.
Status install_file(int fd, const std::string& downloaded, const std::string& target);

}  // namespace updater
