// The per-account cache of folders, message lists and message bodies under the data root:
//   cache/<A>/folders.json          the account's folder list
//   cache/<A>/folders/<F>.json      one FolderCache per folder (at most 2000 summaries)
//   cache/<A>/bodies/<F>/<U>.json   one MessageDetail per opened message (at most 300 per folder)
// where A and F are store::safe_name of the account id and the folder path, U the UID in decimal.
// No operation fails towards its caller: write failures are logged as "[cache] <error>", removal failures
// ignored, and a missing or unparsable file counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/model.h"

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

inline constexpr std::size_t kMaxSummaries = 2000;
inline constexpr std::size_t kMaxBodies = 300;

// Serialises the read-modify-write steps forget() and update() against each other; no other operation takes
// it.
extern std::mutex LOCK;

// The account's cached folder list; empty when there is none.
std::vector<model::Folder> load_folders(std::string_view account);
void save_folders(std::string_view account, const std::vector<model::Folder>& folders);

// "cache/<A>/folders/<F>.json".
std::filesystem::path folder_file(std::string_view account, std::string_view folder);
// The folder's cache read from folder_file, or none.
std::optional<FolderCache> load_folder(std::string_view account, std::string_view folder);
// Cuts the record to its first 2000 summaries (setting has_more) in the caller's record, then writes it.
void save_folder(std::string_view account, std::string_view folder, FolderCache& record);

// Removes the folder's cache file and its bodies. An empty account id or folder path removes nothing.
void drop_folder(std::string_view account, std::string_view folder);
// Removes the account's whole cache directory. An empty account id removes nothing.
void drop_account(std::string_view account);

// "cache/<A>/bodies/<F>" and "cache/<A>/bodies/<F>/<uid>.json".
std::filesystem::path body_dir(std::string_view account, std::string_view folder);
std::filesystem::path body_file(std::string_view account, std::string_view folder, std::uint32_t uid);
// Writes the body under its own account, folder and UID, then keeps only the folder's 300 newest bodies (by
// modification time; files not ending in ".json" neither count nor go).
void save_body(const model::MessageDetail& detail);

// Removes the summaries of these UIDs from the folder's cache (when there is one) and their cached bodies.
void forget(std::string_view account, std::string_view folder, const std::vector<std::uint32_t>& uids);

// A change to the cached summaries of one folder.
using Change = std::function<void(std::vector<model::MessageSummary>&)>;
// Loads the folder's cache, applies the change and saves it; nothing when there is no cache.
void update(std::string_view account, std::string_view folder, const Change& change);
// The change of an IMAP flag on the summaries of `uids`: "\Seen" sets seen, "\Flagged" flagged, any
// other flag answered (exact, case-sensitive).
Change flag_change(std::set<std::uint32_t> uids, std::string flag, bool value);

}  // namespace cache

// The JSON form of a folder cache file; kept in this header so that the record readers build on their own.
JSON_CODEC(cache::FolderCache)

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
JSON_RECORD_CODEC_INLINE(cache::FolderCache)
