/*
 * Maps cache::FolderCache to JSON by pairing each of its five members with a camelCase key in a
 * json::Table specialisation, from which JSON_RECORD_CODEC produces the record codec.
 */
#include "cache.h"

template <>
struct json::Table<cache::FolderCache> {
  static constexpr std::string_view name = "FolderCache";
  static constexpr auto fields = std::tuple{
      json::field("uidValidity", &cache::FolderCache::uid_validity),
      json::field("highestUid", &cache::FolderCache::highest_uid),
      json::field("messages", &cache::FolderCache::messages),
      json::field("total", &cache::FolderCache::total),
      json::field("hasMore", &cache::FolderCache::has_more),
  };
};
JSON_RECORD_CODEC(cache::FolderCache)
