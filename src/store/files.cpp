#include "store/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/text.h"
namespace files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = "quenlor-mail-";

// The code points of a UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_char(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && text::white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Control characters, zero-width characters and bidirectional marks.
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

bool reserved_stem(const std::string& stem) {
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Keeps a name within the 255 bytes that a file name may have, keeping a short extension.
std::string fit_name_max(std::string name) {
  constexpr std::size_t kMax = 255;
  if (name.size() <= kMax) return name;
  std::string_view suffix;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && decode(std::string_view(name).substr(dot + 1)).size() <= 12)
    suffix = std::string_view(name).substr(dot);
  std::string stem(
      utf8_prefix(std::string_view(name).substr(0, name.size() - suffix.size()), kMax - suffix.size()));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  return stem + std::string(suffix);
}

std::string random_hex32() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: nothing safe can be named
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto x : b) {
    out += hex[x >> 4];
    out += hex[x & 0x0F];
  }
  return out;
}

error::MailError os_error(int err) {
  return error::MailError::storage(err);
}

bool temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 32 || !name.starts_with(kTempPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return fs::path(t);
  return fs::path("/tmp");
}

error::Result<fs::path> write_temp(std::string_view name, std::string_view bytes) {
  const fs::path dir = temp_dir() / (std::string(kTempPrefix) + random_hex32());
  if (::mkdir(dir.c_str(), 0700) != 0) return os_error(errno);
  ::chmod(dir.c_str(), 0700);  // whatever the creation mask took away
  const fs::path file = dir / safe_filename(name);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  if (const int err = write_all(fd, bytes)) {
    ::close(fd);
    return os_error(err);
  }
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return file;
}

void clean_temp() {
  clean_temp_in(temp_dir(), std::chrono::system_clock::now(), ::geteuid());
}

void clean_temp_in(const fs::path& dir, std::chrono::system_clock::time_point now, uid_t owner) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto cutoff = now - std::chrono::seconds(86'400);
  const auto cutoff_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    if (!temp_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // lstat: a symbolic link is never a directory here
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner) continue;
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (!(mtime_ns < cutoff_ns)) continue;
    std::error_code rm;
    fs::remove_all(path, rm);  // does not follow symbolic links inside the directory
  }
}

namespace {

// The file a path names once its symbolic links are followed (at most 40 of them); the last one may name
// a file that does not exist yet.
error::Result<std::string> followed(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return os_error(errno);
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return os_error(ENOENT);
    if (link.front() == '/') {
      path = std::move(link);
    } else {
      const auto slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
  }
  return os_error(ELOOP);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The new file's name beside the chosen one while it has one: hidden, and of a fixed length, so that a chosen
// name of up to the file system's longest (255 bytes) is never made too long by it.
std::string hidden_name(const std::string& folder) {
  return folder + "/.quenlor-" + random_hex32() + ".part";
}

}  // namespace

error::Result<Replacement> Replacement::open(const std::string& path) {
  auto target = followed(path);
  if (!target) return std::move(target).error();
  Replacement r;
  r.target_ = std::move(*target);
  struct stat old {};
  const bool exists = ::stat(r.target_.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return os_error(EISDIR);
  const std::string folder = folder_of(r.target_);
  r.fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (r.fd_ < 0) {
    // No unnamed files on this file system: a hidden name beside the chosen one.
    r.named_ = hidden_name(folder);
    r.fd_ = ::open(r.named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (r.fd_ < 0) {
      r.named_.clear();
      return os_error(errno);
    }
  }
  if (exists && ::fchmod(r.fd_, old.st_mode & 07777) != 0) return os_error(errno);
  return r;
}

Replacement::Replacement(Replacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      named_(std::exchange(other.named_, std::string())) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    named_ = std::exchange(other.named_, std::string());
  }
  return *this;
}

Replacement::~Replacement() {
  discard();
}

void Replacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
}

error::Result<void> Replacement::write(std::string_view bytes) {
  if (fd_ < 0) return os_error(EBADF);
  if (const int err = write_all(fd_, bytes)) return os_error(err);
  return {};
}

error::Result<void> Replacement::commit() {
  if (fd_ < 0) return os_error(EBADF);
  if (::fsync(fd_) != 0) return os_error(errno);
  const std::string folder = folder_of(target_);
  if (named_.empty()) {
    // The unnamed file gets a hidden name only for the moment of the rename.
    const std::string name = hidden_name(folder);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return os_error(errno);
    named_ = name;
  }
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return os_error(errno);
  if (::rename(named_.c_str(), target_.c_str()) != 0) return os_error(errno);
  named_.clear();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // the rename is done; a folder that cannot be synced changes nothing about that
    ::close(dir);
  }
  return {};
}

std::string safe_filename(std::string_view name) {
  // 1. the last component, with either separator
  const auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);

  // 2. drop invisible and control characters, replace the ones a file system may refuse
  std::u32string chars;
  for (char32_t c : decode(name)) {
    if (dropped(c)) continue;
    if (c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|') c = U'_';
    chars.push_back(c);
  }

  // 3. trim, then no trailing dots or blanks
  std::u32string_view view = trim(chars);
  while (!view.empty() && (view.back() == U'.' || view.back() == U' ')) view.remove_suffix(1);
  std::string result = encode(view);

  // 4. at most 120 characters
  if (view.size() > 120) {
    std::u32string ext = decode(extension(result));
    if (ext.size() > 12) ext.resize(12);
    result = encode(view.substr(0, 100));
    if (!ext.empty()) {
      // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal joined to a string.
      result += '.';
      result += encode(ext);
    }
  }

  // 5. reserved device names
  const std::string stem_text = result.substr(0, result.find('.'));
  if (reserved_stem(text::lower(encode(trim(decode(stem_text)))))) result.insert(result.begin(), '_');

  // 6. never empty
  if (std::all_of(result.begin(), result.end(), [](char c) { return c == '.'; })) return "anhang";
  return fit_name_max(std::move(result));
}

std::string extension(std::string_view path) {
  const auto last = text::last_component(path);
  if (!last) return {};
  const auto dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::lower(encode(decode(last->substr(dot + 1))));
}

std::optional<std::string> file_url_path(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !text::ascii_iequal(url.substr(0, colon), "file"))
    return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !text::ascii_iequal(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;  // not a hierarchical path

  std::vector<std::string> segments;
  std::size_t pos = 1;
  while (pos <= rest.size()) {
    auto end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string seg = percent_decode(rest.substr(pos, end - pos));
    // a segment that decodes to a separator or a NUL names no single file
    if (seg.find('/') != std::string::npos || seg.find('\0') != std::string::npos) return std::nullopt;
    const bool last = end == rest.size();
    if (seg == ".") {
      if (last) segments.emplace_back();
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(seg));
    }
    pos = end + 1;
  }
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal joined to a string.
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

std::vector<std::string> local_paths(const std::vector<Picked>& picked) {
  std::vector<std::string> out;
  out.reserve(picked.size());
  for (const auto& p : picked) {
    if (p.kind == Picked::Kind::Path) {
      out.push_back(p.text);
    } else if (auto path = file_url_path(p.text)) {
      out.push_back(std::move(*path));
    }
  }
  return out;
}

}  // namespace files
