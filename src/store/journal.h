// Append-only journals beside a store file: one line per change, "<16 hex digits> <text>\n", the digits
// being the 64-bit FNV-1a hash of the text. A line that a crash or a power cut left short or damaged fails
// its hash; reading stops there, so that what follows a bad line is never taken for the state after it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.h"
#include "store/store.h"

namespace journal {

// The line that carries `text` (which holds no line break).
std::string line(std::string_view text);

// The texts of the journal's good lines, in order, up to the first bad one; `valid` is set to the bytes they
// take (the journal's size when every line is good).
std::vector<std::string_view> texts(std::string_view bytes, std::size_t& valid);

// Appends `bytes` (whole lines) to the journal at `path` (created 0600 when missing), when the journal holds
// exactly `expected` bytes: a journal of another size (another writer's, or a line cut short) is left as it
// is and the call fails, so that the caller writes its whole file instead. Sync::Durable: the bytes reach the
// disk before the call returns, and a new journal's entry in its folder too. Failures are code "storage".
error::Result<void> append(const std::filesystem::path& path, std::string_view bytes, std::size_t expected,
                           store::Sync sync);

}  // namespace journal
