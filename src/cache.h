// The per-account cache of folders, message lists and message bodies under the data root.
#pragma once

#include <cstdint>
#include <vector>

#include "json.h"
#include "model.h"

namespace cache {

// The cached state of one folder, in the folder's cache file. All five keys are required when read.
struct FolderCache {
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  std::vector<model::MessageSummary> messages;  // newest first (UID descending), at most 2000 after a save
  std::uint32_t total = 0;                      // messages in the folder at the last synchronisation
  bool has_more = false;

  bool operator==(const FolderCache&) const = default;
};

}  // namespace cache

JSON_CODEC(cache::FolderCache)
