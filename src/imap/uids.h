// The compact UID set of a command.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace imap {

// Sorted, without repeats, consecutive runs written as "first:last", pieces joined by ",":
// {5, 3, 4, 4, 9, 10, 12} gives "3:5,9:10,12". No UIDs give the empty text.
std::string uid_set(std::span<const std::uint32_t> uids);

}  // namespace imap
