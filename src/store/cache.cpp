#include "store/cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "store/journal.h"
#include "store/store.h"

namespace cache {
namespace {

// A folder's file: the record's keys, the rules that made it and the generation its journal follows (a
// version that knows neither reads the record alone).
struct FolderFile : FolderCache {
  std::uint32_t rules = 0;
  std::string generation;
};

// One line of a journal: the state of the counts, the summaries added or changed, the UIDs gone.
struct Delta {
  std::string generation;
  std::uint32_t uid_validity = 0;
  std::uint32_t highest_uid = 0;
  std::uint32_t total = 0;
  bool has_more = false;
  std::vector<model::MessageSummary> put;
  std::vector<std::uint32_t> gone;
};

// Only the stamp of a body file; the rest of it is skipped.
struct BodyStamp {
  std::uint32_t rules = 0;
};

}  // namespace
}  // namespace cache

JSON_CODEC(cache::FolderFile)
JSON_CODEC(cache::Delta)
JSON_CODEC(cache::BodyStamp)

template <>
struct json::Table<cache::FolderFile> {
  using F = cache::FolderFile;
  static constexpr std::string_view name = "FolderFile";
  static constexpr auto fields = std::tuple{
      json::field<F, std::uint32_t>("uidValidity", &F::uid_validity),
      json::field<F, std::uint32_t>("highestUid", &F::highest_uid),
      json::field<F, std::vector<model::MessageSummary>>("messages", &F::messages),
      json::field<F, std::uint32_t>("total", &F::total),
      json::field<F, bool>("hasMore", &F::has_more),
      json::field("rules", &F::rules, json::Presence::Defaulted),
      json::field("generation", &F::generation, json::Presence::Defaulted),
  };
};
JSON_RECORD_CODEC_INLINE(cache::FolderFile)

template <>
struct json::Table<cache::Delta> {
  static constexpr std::string_view name = "Delta";
  static constexpr auto fields = std::tuple{
      json::field("generation", &cache::Delta::generation),
      json::field("uidValidity", &cache::Delta::uid_validity),
      json::field("highestUid", &cache::Delta::highest_uid),
      json::field("total", &cache::Delta::total),
      json::field("hasMore", &cache::Delta::has_more),
      json::field("put", &cache::Delta::put),
      json::field("gone", &cache::Delta::gone),
  };
};
JSON_RECORD_CODEC_INLINE(cache::Delta)

template <>
struct json::Table<cache::BodyStamp> {
  static constexpr std::string_view name = "BodyStamp";
  static constexpr auto fields = std::tuple{
      json::field("rules", &cache::BodyStamp::rules, json::Presence::Defaulted),
  };
};
JSON_RECORD_CODEC_INLINE(cache::BodyStamp)

namespace cache {

std::mutex LOCK;
Folders FOLDERS;

// One folder's cache in memory.
struct FolderCopy {
  FolderCopy(std::string a, std::string f) : account(std::move(a)), folder(std::move(f)) {}
  const std::string account, folder;
  std::mutex mutex;                         // guards the fields below; held for one step on this folder
  std::optional<FolderCache> record;        // none: no usable cache file
  std::optional<store::Seen> seen;          // the file `record` was read from or written to
  std::optional<store::Seen> journal_seen;  // its journal, as read or written (none: there was none)
  std::string journal;                      // the journal's bytes, as read or written
  std::size_t file_size = 0;                // of the folder's file
  std::string generation;                   // the folder file's, as read or written; empty when there is none
  // UIDs whose summaries the files may hold otherwise than `record` (changed, added or gone).
  std::set<std::uint32_t> touched;
  bool whole = true;  // the files cannot be brought to `record` by a journal line: write the whole file
  std::uint64_t version = 0;  // changes made in memory
  std::uint64_t stored = 0;   // the last version written (or tried)
  bool writing = false;
  // Where each UID's summary is in `record`, made on first use after the record's UIDs changed; none when a
  // UID occurs twice (every summary of a UID must then be looked at). A list in strictly descending UID
  // order, as a rule, needs none: it is searched by halves.
  std::optional<std::unordered_map<std::uint32_t, std::size_t>> index;
  bool indexed = false;
  bool descending = false;
  // Memory holds changes the file has yet to get: it, not the file, is the current state.
  bool ahead() const { return stored != version || writing; }
  // A new record, or one whose UIDs changed.
  void replaced() {
    index.reset();
    indexed = false;
    descending = false;
  }
  // Nothing known of the files: the next look reads them, the next write replaces them.
  void forget_files() {
    seen.reset();
    journal_seen.reset();
    journal.clear();
    generation.clear();
    touched.clear();
    whole = true;
  }
  // The position of a UID's summary; none when it is not cached. `unique` false: look through the whole list.
  std::optional<std::size_t> position(std::uint32_t uid, bool& unique) {
    if (!indexed && record) {
      indexed = true;
      const auto& list = record->messages;
      descending = std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) {
                     return a.uid <= b.uid;
                   }) == list.end();
      if (!descending) {
        index.emplace();
        index->reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
          if (!index->emplace(list[i].uid, i).second) {
            index.reset();
            break;
          }
      }
    }
    if (descending && record) {
      unique = true;
      const auto& list = record->messages;
      const auto it = std::lower_bound(list.begin(), list.end(), uid,
                                       [](const auto& m, std::uint32_t u) { return m.uid > u; });
      if (it == list.end() || it->uid != uid) return std::nullopt;
      return static_cast<std::size_t>(it - list.begin());
    }
    unique = index.has_value();
    if (!index) return std::nullopt;
    const auto it = index->find(uid);
    if (it == index->end()) return std::nullopt;
    return it->second;
  }
};

namespace {

namespace fs = std::filesystem;

fs::path account_dir(std::string_view account) {
  return store::data_path("cache", store::safe_name(account));
}

void log_write(const error::Result<void>& written) {
  if (written) return;
  const auto& e = written.error();
  std::fprintf(stderr, "[cache] %s\n", e.detail ? e.detail->c_str() : e.text().c_str());
}

// Removes a path: recursively when it is a directory (a symbolic link is removed as itself); errors ignored.
void remove_path(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(st))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

// Cuts the record to its first kMaxSummaries summaries; the UIDs cut off are added to `touched`.
void cap(FolderCache& record, std::set<std::uint32_t>* touched = nullptr) {
  if (record.messages.size() > kMaxSummaries) {
    if (touched)
      for (std::size_t i = kMaxSummaries; i < record.messages.size(); ++i)
        touched->insert(record.messages[i].uid);
    record.messages.resize(kMaxSummaries);
    record.has_more = true;
  }
}

// UIDs strictly descending: every UID once, newest first.
bool descending(const std::vector<model::MessageSummary>& list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i - 1].uid <= list[i].uid) return false;
  return true;
}

// Adds to `touched` the UIDs whose summaries differ between two descending lists (added, changed or gone),
// and returns `to` made of the summaries of `from` that are equal (moved, not copied) and copies of the
// others.
std::vector<model::MessageSummary> differences(std::vector<model::MessageSummary>& from,
                                               const std::vector<model::MessageSummary>& to,
                                               std::set<std::uint32_t>& touched) {
  std::vector<model::MessageSummary> out;
  out.reserve(to.size());
  std::size_t i = 0, j = 0;
  while (i < from.size() || j < to.size()) {
    if (j == to.size() || (i < from.size() && from[i].uid > to[j].uid)) {
      touched.insert(from[i++].uid);
    } else if (i == from.size() || to[j].uid > from[i].uid) {
      touched.insert(to[j].uid);
      out.push_back(to[j++]);
    } else {
      if (from[i] == to[j]) {
        out.push_back(std::move(from[i]));
      } else {
        touched.insert(to[j].uid);
        out.push_back(to[j]);
      }
      ++i;
      ++j;
    }
  }
  return out;
}

// Applies the journal's valid lines of the file's generation to the record; returns how many bytes they
// take (less than the journal's size when a line is cut short, damaged or of another generation).
std::size_t apply_journal(std::string_view log, const std::string& generation, FolderCache& record) {
  std::map<std::uint32_t, std::optional<model::MessageSummary>> changed;
  std::size_t valid = 0;
  std::optional<Delta> header;
  for (std::string_view text : journal::texts(log, valid)) {
    auto parsed = json::read<Delta>(text);
    if (!parsed || parsed->generation != generation) {
      valid = static_cast<std::size_t>(text.data() - log.data()) - 17;
      break;
    }
    for (std::uint32_t uid : parsed->gone) changed[uid].reset();
    for (auto& m : parsed->put) changed[m.uid] = std::move(m);
    parsed->put.clear();
    header = std::move(parsed).value();
  }
  if (!header) return valid;
  record.uid_validity = header->uid_validity;
  record.highest_uid = header->highest_uid;
  record.total = header->total;
  record.has_more = header->has_more;
  if (changed.empty()) return valid;
  std::erase_if(record.messages, [&](const model::MessageSummary& m) { return changed.contains(m.uid); });
  for (auto& [uid, m] : changed)
    if (m) record.messages.push_back(std::move(*m));
  std::stable_sort(
      record.messages.begin(), record.messages.end(),
      [](const model::MessageSummary& x, const model::MessageSummary& y) { return x.uid > y.uid; });
  return valid;
}

// The copy of one folder, made (empty) when there is none; copies beyond kCopies that nobody holds and that
// hold nothing unwritten go.
std::shared_ptr<FolderCopy> copy_of(std::string_view account, std::string_view folder) {
  std::lock_guard lock(FOLDERS.mutex);
  auto& copies = FOLDERS.copies;
  auto it = std::find_if(copies.begin(), copies.end(),
                         [&](const auto& c) { return c->account == account && c->folder == folder; });
  if (it != copies.end()) {
    copies.splice(copies.begin(), copies, it);
  } else {
    copies.push_front(std::make_shared<FolderCopy>(std::string(account), std::string(folder)));
  }
  std::shared_ptr<FolderCopy> out = copies.front();
  std::size_t kept = 0;
  for (auto c = copies.begin(); c != copies.end();) {
    // Only this list holds it (copies are handed out under this lock), so nobody can be about to change it.
    if (++kept > kCopies && c->use_count() == 1) {
      std::unique_lock held((*c)->mutex, std::try_to_lock);
      if (held && !(*c)->ahead()) {
        held.unlock();
        c = copies.erase(c);
        continue;
      }
    }
    ++c;
  }
  return out;
}

// Brings the copy in line with its files, unless it is ahead of them. Called with the copy's mutex held.
void refresh(FolderCopy& c) {
  if (c.ahead()) return;
  const auto path = folder_file(c.account, c.folder);
  const auto journal_path = journal_file(c.account, c.folder);
  std::string bytes, journal;
  const bool had_journal = c.journal_seen.has_value();
  const auto file = store::check(path, c.seen, bytes);
  if (file == store::Check::Missing) {
    c.record.reset();
    c.forget_files();
    c.replaced();
    return;
  }
  const auto log = store::check(journal_path, c.journal_seen, journal);
  const bool log_same = log == store::Check::Same || (log == store::Check::Missing && !had_journal);
  if (file == store::Check::Same && log_same) return;
  // Something changed: both files are read again.
  if (file == store::Check::Same) bytes = store::read_file(path).value_or(std::string());
  if (log == store::Check::Same) journal = store::read_file(journal_path).value_or(std::string());
  if (log == store::Check::Missing) c.journal_seen.reset();
  c.replaced();
  c.touched.clear();
  auto parsed = json::read<FolderFile>(bytes);
  if (!parsed) {
    store::report(path, parsed.error());
    c.record.reset();
    c.forget_files();
    return;
  }
  if (parsed->rules != kRules) {
    // Made under other rules: absent, and replaced at the next save. Its stamp is kept to spare a new read.
    c.record.reset();
    auto seen = std::move(c.seen);
    auto journal_seen = std::move(c.journal_seen);
    c.forget_files();
    c.seen = std::move(seen);
    c.journal_seen = std::move(journal_seen);
    return;
  }
  c.file_size = bytes.size();
  c.generation = parsed->generation;
  c.record = static_cast<FolderCache&&>(std::move(parsed).value());
  const std::size_t valid = c.generation.empty() ? 0 : apply_journal(journal, c.generation, *c.record);
  c.journal = std::move(journal);
  // A cut or foreign tail would hide every line appended after it.
  c.whole = c.generation.empty() || valid != c.journal.size();
}

// Writes the copy's current record unless the files have it already: one journal line for what changed,
// or, when that cannot be or the journal has grown to the file's size, the whole file.
void write_copy(const std::shared_ptr<FolderCopy>& c) {
  std::lock_guard write(FOLDERS.write);
  const auto path = folder_file(c->account, c->folder);
  const auto journal_path = journal_file(c->account, c->folder);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string bytes;
    std::uint64_t version = 0;
    bool whole = false;
    std::size_t expected = 0;
    {
      std::lock_guard lock(c->mutex);
      if (c->stored == c->version || !c->record) {
        c->stored = c->version;
        return;
      }
      version = c->version;
      whole = c->whole || c->generation.empty();
      if (!whole) {
        Delta d{c->generation,
                c->record->uid_validity,
                c->record->highest_uid,
                c->record->total,
                c->record->has_more,
                {},
                {}};
        for (std::uint32_t uid : c->touched) {
          bool unique = true;
          const auto at = c->position(uid, unique);
          if (!unique) {
            whole = true;
            break;
          }
          if (at)
            d.put.push_back(c->record->messages[*at]);
          else
            d.gone.push_back(uid);
        }
        if (!whole) {
          bytes = journal::line(json::write(d));
          whole = c->journal.size() + bytes.size() > std::max(c->file_size, kMinJournal);
          expected = c->journal.size();
        }
      }
      if (whole) {
        c->generation = store::random_hex32();
        FolderFile file;
        static_cast<FolderCache&>(file) = *c->record;
        file.rules = kRules;
        file.generation = c->generation;
        bytes = json::write(file);
      }
      c->touched.clear();
      c->whole = false;
      c->writing = true;
    }
    error::Result<void> written;
    if (whole) {
      written = store::write_file(path, bytes, store::Sync::None);
      // The old journal follows another generation: nothing reads it once the new file is in place.
      if (written) ::unlink(journal_path.c_str());
    } else {
      written = journal::append(journal_path, bytes, expected, store::Sync::None);
    }
    std::lock_guard lock(c->mutex);
    c->writing = false;
    if (!written && !whole) {
      // The line did not go on; the whole file is written instead, with everything memory holds.
      c->whole = true;
      continue;
    }
    log_write(written);
    c->stored = version;
    if (!written) {
      // A failed write leaves the old files: with nothing seen, the next look reads them again.
      c->forget_files();
      return;
    }
    if (whole) {
      c->file_size = bytes.size();
      c->seen = store::seen_written(path, std::move(bytes));
      c->journal.clear();
      c->journal_seen.reset();
    } else {
      c->journal += bytes;
      c->journal_seen = store::seen_written(journal_path, c->journal);
    }
    if (!c->seen || (!whole && !c->journal_seen)) c->forget_files();
    return;
  }
}

void run_writer() {
  std::unique_lock lock(FOLDERS.mutex);
  for (;;) {
    FOLDERS.wake.wait(lock, [] { return FOLDERS.stopping || !FOLDERS.due.empty(); });
    if (FOLDERS.stopping) return;  // the rest is flushed by the one who stops the writer
    // Changes that come in a burst (a whole conversation marked read) go out in one write.
    FOLDERS.wake.wait_for(lock, kWriteDelay, [] { return FOLDERS.stopping; });
    auto due = std::move(FOLDERS.due);
    FOLDERS.due.clear();
    lock.unlock();
    for (const auto& c : due) write_copy(c);
    lock.lock();
  }
}

// Stops the writer; what is still due stays unwritten (flush() writes it).
void stop_writer() {
  {
    std::lock_guard lock(FOLDERS.mutex);
    FOLDERS.stopping = true;
  }
  FOLDERS.wake.notify_all();
  if (FOLDERS.writer.joinable() && FOLDERS.writer.get_id() != std::this_thread::get_id())
    FOLDERS.writer.join();
}

void schedule(std::shared_ptr<FolderCopy> c) {
  std::lock_guard lock(FOLDERS.mutex);
  if (std::find(FOLDERS.due.begin(), FOLDERS.due.end(), c) == FOLDERS.due.end())
    FOLDERS.due.push_back(std::move(c));
  if (!FOLDERS.writer.joinable() && !FOLDERS.stopping) {
    FOLDERS.writer = std::thread(run_writer);
    // A process that ends through exit() stops the writer before anything registered earlier runs (such as
    // the removal of a data root), not after it. The program itself flushes and ends with _Exit.
    std::atexit(stop_writer);
  }
  FOLDERS.wake.notify_all();
}

// Forgets the copies of one account (every folder when `folder` is none) and anything they still had to
// write. Called with FOLDERS.write held, so that no write of theirs is under way.
void drop_copies(std::string_view account, std::optional<std::string_view> folder) {
  std::lock_guard lock(FOLDERS.mutex);
  auto match = [&](const std::shared_ptr<FolderCopy>& c) {
    if (c->account != account || (folder && c->folder != *folder)) return false;
    std::lock_guard held(c->mutex);
    c->record.reset();
    c->forget_files();
    c->replaced();
    c->stored = c->version;
    return true;
  };
  std::erase_if(FOLDERS.copies, match);
  std::erase_if(FOLDERS.due, match);
}

}  // namespace

Folders::~Folders() {
  stop_writer();
}

void flush() {
  std::vector<std::shared_ptr<FolderCopy>> due;
  {
    std::lock_guard lock(FOLDERS.mutex);
    due = std::move(FOLDERS.due);
    FOLDERS.due.clear();
  }
  for (const auto& c : due) write_copy(c);
}

std::vector<model::Folder> load_folders(std::string_view account) {
  return store::read_json<std::vector<model::Folder>>(account_dir(account) / "folders.json")
      .value_or(std::vector<model::Folder>{});
}

void save_folders(std::string_view account, const std::vector<model::Folder>& folders) {
  // Every refresh saves the list; mostly it is the one already on disk, which then stays as it is.
  auto path = account_dir(account) / "folders.json";
  auto bytes = json::write(folders);
  if (store::read_file(path) == bytes) return;
  log_write(store::write_file(path, bytes, store::Sync::None));
}

fs::path folder_file(std::string_view account, std::string_view folder) {
  return account_dir(account) / "folders" / (store::safe_name(folder) + ".json");
}

fs::path journal_file(std::string_view account, std::string_view folder) {
  return account_dir(account) / "folders" / (store::safe_name(folder) + ".journal");
}

std::optional<FolderCache> load_folder(std::string_view account, std::string_view folder) {
  auto c = copy_of(account, folder);
  std::lock_guard lock(c->mutex);
  refresh(*c);
  return c->record;
}

std::optional<FolderCache> read_folder(std::string_view account, std::string_view folder) {
  FolderCopy c{std::string(account), std::string(folder)};
  refresh(c);
  return std::move(c.record);
}

std::optional<model::MessageSummary> find(std::string_view account, std::string_view folder,
                                          std::uint32_t uid) {
  auto c = copy_of(account, folder);
  std::lock_guard lock(c->mutex);
  refresh(*c);
  if (!c->record) return std::nullopt;
  bool unique = true;
  if (auto at = c->position(uid, unique)) return c->record->messages[*at];
  if (!unique)
    for (const auto& m : c->record->messages)
      if (m.uid == uid) return m;
  return std::nullopt;
}

void save_folder(std::string_view account, std::string_view folder, FolderCache& record) {
  cap(record);
  auto c = copy_of(account, folder);
  {
    std::lock_guard lock(c->mutex);
    // Only what differs from the copy goes to the journal: the copy is what the files hold, with `touched`.
    if (c->record && !c->whole && descending(c->record->messages) && descending(record.messages)) {
      auto messages = differences(c->record->messages, record.messages, c->touched);
      c->record = FolderCache{record.uid_validity, record.highest_uid, std::move(messages), record.total,
                              record.has_more};
    } else {
      c->whole = true;
      c->record = record;
    }
    c->replaced();
    ++c->version;
  }
  write_copy(c);
}

std::optional<Marks> marks(std::string_view account, std::string_view folder) {
  auto c = copy_of(account, folder);
  std::lock_guard lock(c->mutex);
  refresh(*c);
  if (!c->record) return std::nullopt;
  const auto& r = *c->record;
  Marks out{r.uid_validity, r.highest_uid, r.total, r.has_more, {}};
  out.marks.reserve(r.messages.size());
  for (const auto& m : r.messages) out.marks.push_back({m.uid, m.seen, m.flagged, m.answered, m.draft});
  return out;
}

std::optional<FolderCache> apply(std::string_view account, std::string_view folder, Found found) {
  auto c = copy_of(account, folder);
  std::optional<FolderCache> saved;
  bool changed = false;
  {
    std::lock_guard lock(c->mutex);
    refresh(*c);
    if (!c->record || c->record->uid_validity != found.uid_validity) return std::nullopt;
    auto& list = c->record->messages;
    const auto set = [&](model::MessageSummary& m, const Mark& to) {
      if (m.seen == to.seen && m.flagged == to.flagged && m.answered == to.answered && m.draft == to.draft)
        return;
      m.seen = to.seen;
      m.flagged = to.flagged;
      m.answered = to.answered;
      m.draft = to.draft;
      c->touched.insert(m.uid);
      changed = true;
    };
    bool unique = true;
    for (const auto& f : found.flags)
      if (auto at = c->position(f.uid, unique)) set(list[*at], f);
    if (!unique)  // a UID held twice: every summary of it
      for (auto& m : list)
        for (const auto& f : found.flags)
          if (f.uid == m.uid) set(m, f);
    // New summaries: one already held (an older page brought it meanwhile) is replaced, the others added in
    // UID order. They are above the held ones as a rule: then the list is made anew with them in front, which
    // moves each held summary once.
    std::vector<model::MessageSummary> added;
    for (auto& m : found.fresh) {
      c->touched.insert(m.uid);
      changed = true;
      const auto at = c->position(m.uid, unique);
      if (at && unique) {
        list[*at] = std::move(m);
        continue;
      }
      if (!unique) {
        std::erase_if(list, [&](const model::MessageSummary& held) { return held.uid == m.uid; });
        c->replaced();
      }
      added.push_back(std::move(m));
    }
    if (!added.empty()) {
      const auto newer = [](const model::MessageSummary& a, const model::MessageSummary& b) {
        return a.uid > b.uid;
      };
      std::stable_sort(added.begin(), added.end(), newer);
      if (list.empty() || added.back().uid > list.front().uid) {
        added.reserve(added.size() + list.size());
        added.insert(added.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        list = std::move(added);
      } else {
        list.insert(list.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        std::stable_sort(list.begin(), list.end(), newer);
      }
      c->replaced();
    }
    auto& r = *c->record;
    const bool more = list.size() < found.total;
    if (r.highest_uid != found.highest_uid || r.total != found.total || r.has_more != more) changed = true;
    r.highest_uid = found.highest_uid;
    r.total = found.total;
    r.has_more = more;
    if (list.size() > kMaxSummaries) {
      cap(r, &c->touched);
      c->replaced();
    }
    if (changed) ++c->version;
    saved = r;
  }
  if (changed) write_copy(c);
  return saved;
}

void drop_folder(std::string_view account, std::string_view folder) {
  // An empty name would address the parent: every folder's bodies, or every account.
  if (account.empty() || folder.empty()) return;
  std::lock_guard write(FOLDERS.write);
  drop_copies(account, folder);
  remove_path(folder_file(account, folder));
  remove_path(journal_file(account, folder));
  remove_path(body_dir(account, folder));
}

void drop_account(std::string_view account) {
  if (account.empty()) return;
  std::lock_guard write(FOLDERS.write);
  drop_copies(account, std::nullopt);
  remove_path(account_dir(account));
}

fs::path body_dir(std::string_view account, std::string_view folder) {
  return account_dir(account) / "bodies" / store::safe_name(folder);
}

fs::path body_file(std::string_view account, std::string_view folder, std::uint32_t uid) {
  return body_dir(account, folder) / (std::to_string(uid) + ".json");
}

void save_body(const model::MessageDetail& detail) {
  // The record's own keys, with the stamp first.
  std::string bytes = json::write(detail);
  if (bytes.starts_with('{'))
    bytes.insert(1, "\"rules\":" + std::to_string(kRules) + (bytes.size() > 2 ? "," : ""));
  log_write(
      store::write_file(body_file(detail.account_id, detail.folder, detail.uid), bytes, store::Sync::None));

  std::error_code ec;
  fs::directory_iterator it(body_dir(detail.account_id, detail.folder), ec);
  if (ec) return;
  struct Body {
    struct timespec mtime;
    fs::path path;
  };
  std::vector<Body> bodies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;  // the store's ".tmp" files never count
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    bodies.push_back(Body{st.st_mtim, path});
  }
  if (bodies.size() <= kMaxBodies) return;
  std::sort(bodies.begin(), bodies.end(), [](const Body& a, const Body& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.path) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.path);
  });
  for (std::size_t i = 0; i < bodies.size() - kMaxBodies; ++i) remove_path(bodies[i].path);
}

std::optional<model::MessageDetail> load_body(std::string_view account, std::string_view folder,
                                              std::uint32_t uid) {
  const auto path = body_file(account, folder, uid);
  auto bytes = store::read_file(path);
  if (!bytes) return std::nullopt;
  auto stamp = json::read<BodyStamp>(*bytes);
  if (!stamp || stamp->rules != kRules) return std::nullopt;
  auto parsed = json::read<model::MessageDetail>(*bytes);
  if (!parsed) {
    store::report(path, parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

void forget(std::string_view account, std::string_view folder, const std::vector<std::uint32_t>& uids) {
  {
    std::lock_guard<std::mutex> lock(LOCK);
    auto c = copy_of(account, folder);
    bool changed = false;
    {
      std::lock_guard held(c->mutex);
      refresh(*c);
      if (c->record) {
        const std::set<std::uint32_t> gone(uids.begin(), uids.end());
        std::erase_if(c->record->messages, [&](const model::MessageSummary& m) {
          if (!gone.contains(m.uid)) return false;
          c->touched.insert(m.uid);
          return true;
        });
        cap(*c->record, &c->touched);
        c->replaced();
        ++c->version;
        changed = true;
      }
    }
    if (changed) write_copy(c);
  }
  if (account.empty() || folder.empty()) return;
  for (std::uint32_t uid : uids) remove_path(body_file(account, folder, uid));
}

void update(std::string_view account, std::string_view folder, const Change& change) {
  std::lock_guard<std::mutex> lock(LOCK);
  auto c = copy_of(account, folder);
  {
    std::lock_guard held(c->mutex);
    refresh(*c);
    if (!c->record) return;
    const auto field = change.field();
    bool unique = true;
    for (std::uint32_t uid : change.uids)
      if (auto at = c->position(uid, unique)) {
        c->record->messages[*at].*field = change.value;
        c->touched.insert(uid);
      }
    if (!unique) {
      change(c->record->messages);
      c->whole = true;
    }
    if (c->record->messages.size() > kMaxSummaries) {
      cap(*c->record, &c->touched);
      c->replaced();
    }
    ++c->version;
  }
  schedule(std::move(c));
}

bool model::MessageSummary::*Change::field() const {
  if (flag == "\\Seen") return &model::MessageSummary::seen;
  if (flag == "\\Flagged") return &model::MessageSummary::flagged;
  return &model::MessageSummary::answered;
}

void Change::operator()(std::vector<model::MessageSummary>& messages) const {
  const auto f = field();
  for (auto& m : messages)
    if (uids.contains(m.uid)) m.*f = value;
}

Change flag_change(std::set<std::uint32_t> uids, std::string flag, bool value) {
  return Change{std::move(uids), std::move(flag), value};
}

}  // namespace cache
