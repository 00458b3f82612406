#include "store/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include "records/text.h"
#include "store/files.h"

namespace store {

Root ROOT;

bool Root::set(std::filesystem::path root) {
  auto* fresh = new std::filesystem::path(std::move(root));
  const std::filesystem::path* expected = nullptr;
  if (root_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::filesystem::path base() {
  if (const auto* root = ROOT.get()) return *root;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "quenlor-mail-data";
}

std::string safe_name(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() <= 120) return out;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  out.resize(100);
  out += '~';
  out += digits;
  return out;
}

std::filesystem::path temp_sibling(const std::filesystem::path& target, std::string_view hex32) {
  std::string name = target.filename().native();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  name += '.';
  name += hex32;
  name += ".tmp";
  return target.parent_path() / name;
}

std::string random_hex32() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all: fall back to the clock and address bits; only uniqueness matters here.
      auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = got; i < sizeof b; ++i)
        b[i] = static_cast<unsigned char>((t >> (8 * (i % 8))) ^ i);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool is_temp_name(std::string_view name) {
  constexpr std::size_t kTail = 1 + 32 + 4;  // ".<hex32>.tmp"
  if (name.size() <= kTail || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - kTail + 1, 32);
  if (name[name.size() - kTail] != '.') return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::chrono::system_clock::time_point file_clock_now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

bool modified_before(const struct stat& st, std::chrono::system_clock::time_point before) {
  const auto at = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return at < before.time_since_epoch();
}

namespace {
// One walk of the tree under `root` (links not followed): removes the stale temporary files when `before` is
// given, and gives the other regular files the mode 0600 when `privately`.
Tidied walk(const std::filesystem::path& root, std::optional<std::chrono::system_clock::time_point> before,
            bool privately) {
  namespace fs = std::filesystem;
  Tidied out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const bool temp = before && is_temp_name(it->path().filename().native());
    if (!temp && !privately) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (temp && modified_before(st, *before)) {
      if (::unlink(it->path().c_str()) == 0) ++out.removed;
    } else if (privately && (st.st_mode & 07777) != 0600 && ::chmod(it->path().c_str(), 0600) == 0) {
      ++out.made_private;
    }
  }
  return out;
}
}  // namespace

std::size_t remove_stale_temp(const std::filesystem::path& root,
                              std::chrono::system_clock::time_point before) {
  return walk(root, before, false).removed;
}

std::size_t make_private(const std::filesystem::path& root) {
  return walk(root, std::nullopt, true).made_private;
}

Tidied tidy(const std::filesystem::path& root, std::chrono::system_clock::time_point before) {
  return walk(root, before, true);
}

namespace {

error::MailError io_error(int err) {
  return error::MailError::storage(err);
}

error::MailError io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error(ec.value());
  return error::MailError(error::Code::Storage, ec.message());
}

// Reads the whole file; on failure sets err to the errno.
std::optional<std::string> read_all(const std::filesystem::path& path, int& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates `path` exclusively with mode 0600 and writes the bytes; with Sync::Durable they reach the disk
// before the file is closed.
bool create_exclusive(const std::filesystem::path& path, std::string_view bytes, int& err,
                      Sync sync = Sync::None) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  // The process's umask may only take bits away; make the mode exactly 0600 whatever it is.
  ::fchmod(fd, 0600);
  err = files::write_all(fd, bytes);
  bool ok = err == 0;
  if (ok && sync == Sync::Durable && ::fsync(fd) != 0) {
    err = errno;
    ok = false;
  }
  ::close(fd);
  return ok;
}

// Flushes the directory entries of `dir` (a rename into it) to the disk. A file system that cannot sync a
// directory says so with an error; the rename has happened all the same, so nothing is reported.
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  int err = 0;
  return read_all(path, err);
}

error::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, Sync sync) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(parent, ec);
    if (ec) return io_error(ec);
    // A new folder ("drafts" at the first save) is itself an entry that must outlast a power cut.
    if (created && sync == Sync::Durable) sync_dir(parent.parent_path());
  }
  const auto tmp = temp_sibling(path, random_hex32());
  int err = 0;
  if (!create_exclusive(tmp, bytes, err, sync)) {
    // A half-written temporary file is of no use to anyone: remove it (unless the name was taken by another).
    if (err != EEXIST) ::unlink(tmp.c_str());
    return io_error(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  if (sync == Sync::Durable) sync_dir(parent);
  return {};
}

namespace {

// A file whose times are this much older than the moment it was read cannot be changed again with the same
// times (timestamps lag the real time by at most one tick of the kernel's coarse clock, a few ms).
constexpr std::int64_t kSettleNs = 100'000'000;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

bool settled_at(const FileId& id, std::int64_t read_at) {
  return std::max(id.mtime_ns, id.ctime_ns) < read_at - kSettleNs;
}

}  // namespace

Check check(const std::filesystem::path& path, std::optional<Seen>& seen, std::string& bytes) {
  struct stat st {};
  if (seen && seen->settled) {
    if (::stat(path.c_str(), &st) != 0) return Check::Missing;
    if (S_ISREG(st.st_mode) && id_of(st) == seen->id) return Check::Same;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Check::Missing;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Check::Missing;
  }
  const FileId id = id_of(st);
  const std::int64_t read_at = now_ns();
  std::string read;
  if (S_ISREG(st.st_mode) && st.st_size > 0) read.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Check::Missing;
    }
    if (n == 0) break;
    read.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const bool settled = settled_at(id, read_at);
  if (seen && !seen->settled && seen->bytes == read) {
    seen->id = id;
    seen->settled = settled;
    if (settled) std::string().swap(seen->bytes);
    return Check::Same;
  }
  seen = Seen{id, settled, settled ? std::string() : read};
  bytes = std::move(read);
  return Check::Changed;
}

std::optional<Seen> seen_written(const std::filesystem::path& path, std::string bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Seen{id_of(st), false, std::move(bytes)};
}

void report(const std::filesystem::path& path, std::string_view message) {
  std::string line = "[store] ";
  line += text::repair_utf8(path.native());
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace detail {
Existing look(const std::filesystem::path& path) {
  Existing out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  int err = 0;
  out.bytes = read_all(path, err);
  if (!out.bytes) out.why = error::os_error_text(err);
  return out;
}
}  // namespace detail

namespace {
std::atomic<KeptAsideHook> g_kept_aside{nullptr};

void tell_kept(const std::filesystem::path& path, const std::filesystem::path& as, std::string_view why) {
  report(path, "could not be read (" + std::string(why) + "); kept as " + as.filename().native());
  if (auto hook = g_kept_aside.load(std::memory_order_acquire)) hook(path, as);
}
}  // namespace

void on_kept_aside(KeptAsideHook hook) {
  g_kept_aside.store(hook, std::memory_order_release);
}

error::Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why) {
  const std::string stem = path.filename().native() + ".broken-" + utc_stamp();
  int err = 0;
  for (int n = 1; n <= 100; ++n) {
    const auto kept = path.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    // A hard link keeps the very bytes, even those the process cannot read, and never replaces a file.
    if (::link(path.c_str(), kept.c_str()) == 0) {
      tell_kept(path, kept, why);
      return kept;
    }
    err = errno;
    if (err == EEXIST) continue;
    // No hard links here: an exclusive 0600 copy of what can be read.
    auto bytes = read_all(path, err);
    if (!bytes) break;
    if (create_exclusive(kept, *bytes, err)) {
      tell_kept(path, kept, why);
      return kept;
    }
    if (err == EEXIST) continue;
    ::unlink(kept.c_str());
    break;
  }
  auto failure = io_error(err);
  report(path, "could not be read (" + std::string(why) + ") and could not be kept aside (" +
                   *failure.detail + "); it is left unchanged");
  return failure;
}

}  // namespace store
