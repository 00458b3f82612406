// Semantic versions: their syntax and their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// A semantic version. Precedence ignores the build metadata.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers ("beta", "7"); empty for a release
  std::string build;
};
// Strict semantic-version syntax (no leading zeros in numbers, non-empty identifiers); one leading "v" is
// accepted. nullopt when the text is not a version.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 as a has lower, equal or higher precedence than b.
int compare(const Version& a, const Version& b);

}  // namespace updater
