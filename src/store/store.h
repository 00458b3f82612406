// The store part (src/store/): every file under the data root (settings, accounts, drafts, contacts, the
// folder and body cache, event records) and the secret store. It may use records.
//
// Where the core keeps its files and how every JSON file is read and written.
//
// All files live under the data root (store::ROOT), normally "<user data dir>/com.quenlor.mail":
//   accounts.json, settings.json, contacts.json, contacts.journal, drafts/<D>.json,
//   cache/<A>/folders.json, cache/<A>/folders/<F>.json, cache/<A>/folders/<F>.journal,
//   cache/<A>/bodies/<F>/<U>.json   (D, A, F = store::safe_name of id or path),
//   unfiled/<A>/<time>-<hex>.eml (a sent message's copy that waits for the account's Sent folder)
//
// Every write goes to a fresh sibling "<stem>.<32 hex digits>.tmp", created exclusively with mode 0600, and
// is then renamed over the target: a reader sees the old or the new whole file, never a mix. The files the
// user cannot get back are flushed to the disk around the rename (Sync::Durable); the cache is not. Reading
// never fails towards the caller: a file that cannot be read counts as absent silently, one that cannot be
// parsed is reported once ("[store] <path>: <error>") and counts as absent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "records/error.h"
#include "records/json.h"

namespace store {

// The process-wide data root: empty until set, set at most once (a second value is ignored), then read from
// any thread without a lock.
class Root {
 public:
  // Sets the root unless it is set already; returns whether this call set it.
  bool set(std::filesystem::path root);
  // The root, or nullptr while it is unset.
  const std::filesystem::path* get() const { return root_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::filesystem::path*> root_{nullptr};
};
extern Root ROOT;

// The base directory: the data root, or "<temp dir>/quenlor-mail-data" while it is unset.
std::filesystem::path base();

// A path under the base: each component is one more level. Pass plain names only (constants, safe_name
// results, names from a directory listing). Touches nothing on disk.
template <class... P>
requires(sizeof...(P) >= 1) std::filesystem::path data_path(const P&... components) {
  std::filesystem::path p = base();
  // An absolute component would replace the whole path; keep every component below the base.
  ((p /= std::filesystem::path(components).relative_path()), ...);
  return p;
}

// One file-name component made of a-z 0-9 - _ and %XX escapes (upper-case hex) of every other byte; longer
// than 120 bytes: the first 100 bytes, "~" and the 64-bit FNV-1a hash of the input as 16 hex digits.
std::string safe_name(std::string_view text);

// The temporary sibling used by the atomic write: the extension (after the last dot, a leading dot not
// counting) replaced by `hex32` + ".tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& target, std::string_view hex32);

// 32 lower-case hex digits of a fresh random version-4 UUID.
std::string random_hex32();

// Whether a file name has the form of the atomic write's temporary sibling: "<stem>.<32 lower-case hex>.tmp".
bool is_temp_name(std::string_view name);

// Removes, from the whole tree under `root` (symbolic links not followed), the regular files whose names have
// the temporary sibling's form and that were last changed before `before`: what a write cut short by a crash
// left behind, when `before` is the moment this run started (a file changed since may belong to a write in
// progress). Returns how many went; never fails (what cannot be read or removed is passed over).
std::size_t remove_stale_temp(const std::filesystem::path& root,
                              std::chrono::system_clock::time_point before);

// Gives every regular file in the tree under `root` the mode 0600 where it has another (files restored from a
// backup, or copied in, may be readable by others); symbolic links are not followed, neither to folders nor
// to files. Returns how many were changed; never fails (what cannot be read or changed is passed over).
std::size_t make_private(const std::filesystem::path& root);

// Both of the above in one walk of the tree, as a start does it: the stale temporary files go, every other
// regular file becomes 0600.
struct Tidied {
  std::size_t removed = 0;
  std::size_t made_private = 0;
};
Tidied tidy(const std::filesystem::path& root, std::chrono::system_clock::time_point before);

// The time as the file system stamps files (the kernel's coarse clock, which may lag the precise one by a
// tick): a file changed after this call has a modification time at or after it.
std::chrono::system_clock::time_point file_clock_now();

// Whether a file as stat describes it was last modified before `before`.
bool modified_before(const struct stat& st, std::chrono::system_clock::time_point before);

// ---- bytes ----

// The whole file, or nullopt when it cannot be read for any reason.
std::optional<std::string> read_file(const std::filesystem::path& path);

// How far a replace goes before it counts as done.
enum class Sync : std::uint8_t {
  // The new bytes are flushed to the disk before the rename and the folder after it, so that a power cut or a
  // kernel crash leaves either the old or the new file, never an empty one. For files the user cannot get
  // back.
  Durable,
  // The rename alone: the file survives the program's crash, not the machine's. For the cache, which the
  // server can fill again.
  None,
};

// Writes `bytes` as the file at `path` atomically (parent directories created as needed): a fresh 0600
// sibling, renamed over the target. A failure is code "storage" with the system's text as detail; the target
// keeps its previous content.
error::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                               Sync sync = Sync::Durable);

// ---- copies kept in memory ----
//
// A module may keep what it read from a file in memory and use it again while the file stays the same. Every
// file of the store is written to a new file that replaces the old one, so while the same file (device,
// inode, size, modification and change times) is in place it holds the same bytes. A file changed within a
// tick of the file system's clock might be rewritten in place without its times changing: while it is that
// new, the bytes it held are kept too and compared, until a read shows it older than any such tick.

// The identity of a file as stat gives it.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

// What a copy in memory knows of the file it was made from.
struct Seen {
  FileId id;
  bool settled = false;  // the file was older than a clock tick when last read: `id` alone tells a change
  std::string bytes;     // while not settled: the bytes the copy was made from
};

enum class Check : std::uint8_t {
  Same,     // the file is the one the copy was made from (`seen` may have become settled)
  Changed,  // the file is another one: its bytes are in `bytes`, `seen` describes them
  Missing,  // no file, or one that cannot be read
};

// Checks the file at `path` against what a copy has `seen` (an empty optional: no copy yet). Same costs a
// stat, or a read while the file is new; Changed has read the whole file.
Check check(const std::filesystem::path& path, std::optional<Seen>& seen, std::string& bytes);

// What is seen of a file that was just written with `bytes` (none when it cannot be looked at).
std::optional<Seen> seen_written(const std::filesystem::path& path, std::string bytes);

// The "[store] <path>: <message>" line (path bytes that are not UTF-8 shown as U+FFFD).
void report(const std::filesystem::path& path, std::string_view message);

// ---- JSON ----

// The record of type T read from `path`, or nullopt (missing/unreadable silently, unparsable reported).
template <class T>
std::optional<T> read_json(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = json::read<T>(*bytes);
  if (!parsed) {
    report(path, parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// Writes `value` as compact JSON to `path` atomically.
template <class T>
error::Result<void> write_json(const std::filesystem::path& path, const T& value, Sync sync = Sync::Durable) {
  return write_file(path, json::write(value), sync);
}

// ---- files that must not be lost ----
//
// A data file whose loss would lose user data (the account list, the address book) is never replaced by a
// write that started from "empty" because the file could not be read: write_json_keeping first keeps a file
// that exists but cannot be read or parsed as T beside it under a fresh name (a hard link, or a 0600 copy)
// and says so on standard error; only then is the new content written. When the file cannot be kept, nothing
// is written and the call fails with "storage".

enum class FileState : std::uint8_t { Missing, Readable, Unreadable };

// Keeps the file at `path` as "<name>.broken-<UTC time>" beside it (the name never ends in ".json"); logs
// "[store] <path> could not be read (<why>); kept as <name>". Returns the kept path.
error::Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why);

// Who is told of each file kept aside, besides standard error (the window, which tells the user): called with
// the damaged file and where it was kept, on the thread that kept it. Set once at start, before any other
// thread may keep a file; nothing is told while it is unset.
using KeptAsideHook = void (*)(const std::filesystem::path& file, const std::filesystem::path& kept);
void on_kept_aside(KeptAsideHook hook);

namespace detail {
// Whether the file exists (lstat succeeds) and, if so, its bytes (nullopt when unreadable) and the read
// error.
struct Existing {
  bool exists = false;
  std::optional<std::string> bytes;
  std::string why;
};
Existing look(const std::filesystem::path& path);
}  // namespace detail

// Whether the file at `path` is missing, readable as T, or present but unreadable (no line is printed).
template <class T>
FileState file_state(const std::filesystem::path& path, std::string* why = nullptr) {
  auto found = detail::look(path);
  if (!found.exists) return FileState::Missing;
  if (!found.bytes) {
    if (why) *why = found.why;
    return FileState::Unreadable;
  }
  auto parsed = json::read<T>(*found.bytes);
  if (!parsed) {
    if (why) *why = parsed.error();
    return FileState::Unreadable;
  }
  return FileState::Readable;
}

// write_json, after keeping an existing file that cannot be read or parsed as T (see above).
template <class T>
error::Result<void> write_json_keeping(const std::filesystem::path& path, const T& value) {
  std::string why;
  if (file_state<T>(path, &why) == FileState::Unreadable) {
    auto kept = keep_aside(path, why);
    if (!kept) return std::move(kept).error();
  }
  return write_json(path, value);
}

}  // namespace store
