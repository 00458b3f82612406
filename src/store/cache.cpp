#include "store/cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include "store/store.h"

namespace cache {

std::mutex LOCK;
Folders FOLDERS;

// One folder's cache in memory.
struct FolderCopy {
  FolderCopy(std::string a, std::string f) : account(std::move(a)), folder(std::move(f)) {}
  const std::string account, folder;
  std::mutex mutex;                   // guards the fields below; held for one step on this folder
  std::optional<FolderCache> record;  // none: no usable cache file
  std::optional<store::Seen> seen;    // the file `record` was read from or written to
  std::uint64_t version = 0;          // changes made in memory
  std::uint64_t stored = 0;           // the last version written (or tried)
  bool writing = false;
  // Where each UID's summary is in `record`, made on first use after the record's UIDs changed; none when a
  // UID occurs twice (every summary of a UID must then be looked at).
  std::optional<std::unordered_map<std::uint32_t, std::size_t>> index;
  bool indexed = false;
  // Memory holds changes the file has yet to get: it, not the file, is the current state.
  bool ahead() const { return stored != version || writing; }
  // A new record, or one whose UIDs changed.
  void replaced() {
    index.reset();
    indexed = false;
  }
  // The position of a UID's summary; none when it is not cached. `unique` false: look through the whole list.
  std::optional<std::size_t> position(std::uint32_t uid, bool& unique) {
    if (!indexed && record) {
      indexed = true;
      index.emplace();
      index->reserve(record->messages.size());
      for (std::size_t i = 0; i < record->messages.size(); ++i)
        if (!index->emplace(record->messages[i].uid, i).second) {
          index.reset();
          break;
        }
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

void cap(FolderCache& record) {
  if (record.messages.size() > kMaxSummaries) {
    record.messages.resize(kMaxSummaries);
    record.has_more = true;
  }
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

// Brings the copy in line with its file, unless it is ahead of it. Called with the copy's mutex held.
void refresh(FolderCopy& c) {
  if (c.ahead()) return;
  const auto path = folder_file(c.account, c.folder);
  std::string bytes;
  switch (store::check(path, c.seen, bytes)) {
    case store::Check::Same:
      return;
    case store::Check::Changed:
      if (auto parsed = json::read<FolderCache>(bytes)) {
        c.record = std::move(parsed).value();
        c.replaced();
        return;
      } else {
        store::report(path, parsed.error());
      }
      break;
    case store::Check::Missing:
      break;
  }
  c.record.reset();
  c.seen.reset();
  c.replaced();
}

// Writes the copy's current record unless the file has it already.
void write_copy(const std::shared_ptr<FolderCopy>& c) {
  std::lock_guard write(FOLDERS.write);
  std::string bytes;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(c->mutex);
    if (c->stored == c->version || !c->record) {
      c->stored = c->version;
      return;
    }
    bytes = json::write(*c->record);
    version = c->version;
    c->writing = true;
  }
  const auto path = folder_file(c->account, c->folder);
  auto written = store::write_file(path, bytes, store::Sync::None);
  log_write(written);
  // A failed write leaves the old file: with nothing seen, the next look reads it again.
  auto seen = written ? store::seen_written(path, std::move(bytes)) : std::nullopt;
  std::lock_guard lock(c->mutex);
  c->writing = false;
  c->stored = version;
  c->seen = std::move(seen);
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
    c->seen.reset();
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

std::optional<FolderCache> load_folder(std::string_view account, std::string_view folder) {
  auto c = copy_of(account, folder);
  std::lock_guard lock(c->mutex);
  refresh(*c);
  return c->record;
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
    c->record = record;
    c->replaced();
    ++c->version;
  }
  write_copy(c);
}

void drop_folder(std::string_view account, std::string_view folder) {
  // An empty name would address the parent: every folder's bodies, or every account.
  if (account.empty() || folder.empty()) return;
  std::lock_guard write(FOLDERS.write);
  drop_copies(account, folder);
  remove_path(folder_file(account, folder));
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
  log_write(
      store::write_json(body_file(detail.account_id, detail.folder, detail.uid), detail, store::Sync::None));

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
        std::erase_if(c->record->messages,
                      [&](const model::MessageSummary& m) { return gone.contains(m.uid); });
        cap(*c->record);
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
      if (auto at = c->position(uid, unique)) c->record->messages[*at].*field = change.value;
    if (!unique) change(c->record->messages);
    if (c->record->messages.size() > kMaxSummaries) {
      cap(*c->record);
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
