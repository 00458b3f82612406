// The per-account cache of folders, message lists and message bodies under the data root:
//   cache/<A>/folders.json          the account's folder list
//   cache/<A>/folders/<F>.json      one FolderCache per folder (at most 2000 summaries)
//   cache/<A>/folders/<F>.journal   the changes made to that folder's cache since its file was written
//   cache/<A>/bodies/<F>/<U>.json   one MessageDetail per opened message (at most 300 per folder)
// where A and F are store::safe_name of the account id and the folder path, U the UID in decimal.
// No operation fails towards its caller: write failures are logged as "[cache] <error>", removal failures
// ignored, and a missing or unparsable file counts as absent.
//
// A folder's file names a generation (random) and the rules it was made with; its journal holds one line
// per save, each "<16 hex digits: FNV-1a of the rest> <JSON of the change>", naming the generation it
// follows. A save writes only what changed (summaries added, changed or gone, and the counts) as one line
// appended to the journal; once the journal has grown to the size of the file, the next save writes the
// whole file under a new generation and removes the journal. Reading stops at the first line that is cut
// short, damaged or of another generation, so that a save cut off by a crash leaves the state before it;
// the next save then writes the whole file.
//
// Folder files and bodies carry kRules, the version of the rules that made the values they hold (dates,
// paperclips and whatever else is derived from the messages): one made under other rules, or by a version
// that stamped none, counts as absent and is made again from the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
// Raised whenever the way a summary or a message's view is derived changes.
inline constexpr std::uint32_t kRules = 1;
// A journal may grow to the size of its folder's file, and to at least this.
inline constexpr std::size_t kMinJournal = 16 * 1024;

// Serialises the read-modify-write steps forget() and update() against each other; no other operation takes
// it.
extern std::mutex LOCK;

// The folder caches in memory. The files stay the source of truth: a copy is used again only while its file
// is the one it was made from (store::check), and every write goes through the copy. A flag change (update)
// is made in the copy at once and reaches the file shortly after, in one write for a burst of changes, from a
// writer thread of its own; flush() writes what is still waiting (the program calls it before it ends; exit()
// only stops the writer). At most kCopies copies are kept beyond those in use or waiting to be written.
struct FolderCopy;
struct Folders {
  std::mutex mutex;                               // guards the fields below; held for a look-up only
  std::list<std::shared_ptr<FolderCopy>> copies;  // most recently used first
  std::vector<std::shared_ptr<FolderCopy>> due;   // changed in memory, not yet written
  std::condition_variable wake;                   // the writer's: something is due, or stop
  std::thread writer;                             // started with the first change that is due
  bool stopping = false;
  std::mutex write;  // one folder cache file written at a time, each with its copy's latest state
  ~Folders();
};
extern Folders FOLDERS;
inline constexpr std::size_t kCopies = 4;
// How long the writer waits after a change for more to come.
inline constexpr std::chrono::milliseconds kWriteDelay{500};

// Writes every change that is waiting, before returning.
void flush();

// The account's cached folder list; empty when there is none.
std::vector<model::Folder> load_folders(std::string_view account);
void save_folders(std::string_view account, const std::vector<model::Folder>& folders);

// "cache/<A>/folders/<F>.json" and "cache/<A>/folders/<F>.journal".
std::filesystem::path folder_file(std::string_view account, std::string_view folder);
std::filesystem::path journal_file(std::string_view account, std::string_view folder);
// The folder's cache as its file holds it (with the changes still on their way there), or none.
std::optional<FolderCache> load_folder(std::string_view account, std::string_view folder);
// The folder's cache as its files hold it, read anew past the copy in memory (what the next start reads).
std::optional<FolderCache> read_folder(std::string_view account, std::string_view folder);
// One cached summary of the folder, without copying the rest; none when it is not cached.
std::optional<model::MessageSummary> find(std::string_view account, std::string_view folder,
                                          std::uint32_t uid);
// Cuts the record to its first 2000 summaries (setting has_more) in the caller's record, then writes it.
void save_folder(std::string_view account, std::string_view folder, FolderCache& record);

// The flags of one cached summary, as a refresh compares them with the server's.
struct Mark {
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;

  bool operator==(const Mark&) const = default;
};
// A folder's cache without its summaries: its counts, and the UID and flags of each summary in its order.
struct Marks {
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  std::uint32_t total = 0;
  bool has_more = false;
  std::vector<Mark> marks;
};
std::optional<Marks> marks(std::string_view account, std::string_view folder);

// What a refresh found against the marks it was given: other flags on cached summaries, new messages'
// summaries and the folder's counts.
struct Found {
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  std::uint32_t total = 0;
  std::vector<Mark> flags;
  std::vector<model::MessageSummary> fresh;
};
// Puts it into the folder's cache (the files follow when anything changed: flags, summaries, the total or
// "hasMore", which is set when the cache holds fewer summaries than the total), cut to 2000 summaries, and
// returns the record as saved. Costs what the changes cost, plus one copy of the list for the answer. None,
// with nothing changed, when the cache holds no record of this UIDVALIDITY (it went since the marks were
// read).
std::optional<FolderCache> apply(std::string_view account, std::string_view folder, Found found);

// Removes the folder's cache file, its journal and its bodies. An empty account id or folder path removes
// nothing.
void drop_folder(std::string_view account, std::string_view folder);
// Removes the account's whole cache directory. An empty account id removes nothing.
void drop_account(std::string_view account);

// "cache/<A>/bodies/<F>" and "cache/<A>/bodies/<F>/<uid>.json".
std::filesystem::path body_dir(std::string_view account, std::string_view folder);
std::filesystem::path body_file(std::string_view account, std::string_view folder, std::uint32_t uid);
// Writes the body under its own account, folder and UID (stamped with kRules), then keeps only the folder's
// 300 newest bodies (by modification time; files not ending in ".json" neither count nor go).
void save_body(const model::MessageDetail& detail);
// The cached body of a message; none when there is none or it was made under other rules.
std::optional<model::MessageDetail> load_body(std::string_view account, std::string_view folder,
                                              std::uint32_t uid);

// Removes the summaries of these UIDs from the folder's cache (when there is one) and their cached bodies.
void forget(std::string_view account, std::string_view folder, const std::vector<std::uint32_t>& uids);

// A change to the cached summaries of one folder: an IMAP flag set to a value on the summaries of some UIDs.
// "\Seen" sets seen, "\Flagged" flagged, any other flag answered (exact, case-sensitive).
struct Change {
  std::set<std::uint32_t> uids;
  std::string flag;
  bool value = false;
  // The field of a summary that the flag sets.
  bool model::MessageSummary::*field() const;
  // Applies the change to a whole list.
  void operator()(std::vector<model::MessageSummary>& messages) const;
};
// Applies the change to the folder's cache and saves it (the file follows within kWriteDelay, see Folders);
// nothing when there is no cache. Costs as many look-ups as the change has UIDs, whatever the folder's size.
void update(std::string_view account, std::string_view folder, const Change& change);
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
