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

// Installs a downloaded package (the open file `fd` at `downloaded`) over `target`: given the target's mode,
// synced and renamed over it when both are in one folder, otherwise copied beside the target first. The
// downloaded file is gone afterwards either way it succeeds.
Status install_file(int fd, const std::string& downloaded, const std::string& target);

}  // namespace updater
