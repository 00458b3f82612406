#include "store/start_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "store/store.h"

namespace start_frame {

namespace {

constexpr std::string_view kMagic = "quenlor-start-frame 1\n";
// The magic, the key (a few hundred bytes) and the sizes fit in this.
constexpr std::size_t kMaxHeader = 16384;

bool sizes_fit(const Picture& p) {
  return p.width > 0 && p.height > 0 && p.width <= MAX_SIDE && p.height <= MAX_SIDE &&
         p.stride >= p.width * 4 && p.stride <= MAX_SIDE * 4 && p.stride % 4 == 0;
}

bool consistent(const Picture& p) {
  return sizes_fit(p) && p.pixels.size() == static_cast<std::size_t>(p.stride) * p.height;
}

// One line of three decimal numbers: width, height, stride.
std::optional<Picture> sizes(std::string_view line) {
  Picture p;
  std::uint32_t* out[] = {&p.width, &p.height, &p.stride};
  const char* at = line.data();
  const char* end = line.data() + line.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != ' ') return std::nullopt;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, *out[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return p;
}

// The header of a kept picture: its sizes (no pixels yet) and where its pixels start.
struct Header {
  Picture picture;
  std::size_t length = 0;
};

// The header at the start of `bytes` (magic, key, sizes) when its key is `key` and its sizes fit; nothing for
// another key or a damaged header.
std::optional<Header> header(std::string_view bytes, std::string_view key) {
  const std::size_t whole = bytes.size();
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  const auto key_end = bytes.find('\n');
  if (key_end == std::string_view::npos || bytes.substr(0, key_end) != key) return std::nullopt;
  bytes.remove_prefix(key_end + 1);
  const auto dims_end = bytes.find('\n');
  if (dims_end == std::string_view::npos || dims_end > 64) return std::nullopt;
  auto picture = sizes(bytes.substr(0, dims_end));
  if (!picture || !sizes_fit(*picture)) return std::nullopt;
  bytes.remove_prefix(dims_end + 1);
  return Header{std::move(*picture), whole - bytes.size()};
}

// Reads `size` bytes at `offset`, all or nothing.
std::optional<std::string> read_at(int fd, std::size_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// Saves and removals one at a time, so that a removal never lands before a save that began earlier.
struct Guard {
  std::mutex mutex;
  std::atomic<std::uint64_t> removals{0};  // changed under the mutex; read without it (the main thread asks)
};

Guard& guard() {
  static Guard g;
  return g;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::filesystem::path path() {
  return store::data_path("cache", "start-frame.bin");
}

std::string encode(std::string_view key, const Picture& picture) {
  std::string out;
  const std::string dims = std::to_string(picture.width) + " " + std::to_string(picture.height) + " " +
                           std::to_string(picture.stride) + "\n";
  out.reserve(kMagic.size() + key.size() + 1 + dims.size() + picture.pixels.size());
  out += kMagic;
  out += key;
  out += '\n';
  out += dims;
  out += picture.pixels;
  return out;
}

std::optional<Picture> decode(std::string file, std::string_view key) {
  auto head = header(file, key);
  if (!head) return std::nullopt;
  file.erase(0, head->length);
  head->picture.pixels = std::move(file);
  if (!consistent(head->picture)) return std::nullopt;
  return std::move(head->picture);
}

std::uint64_t removals() {
  return guard().removals.load();
}

error::Result<void> save(std::string_view key, const Picture& picture,
                         std::optional<std::uint64_t> taken_at) {
  if (key.find('\n') != std::string_view::npos)
    return error::MailError(error::Code::Storage, "key with a line feed");
  if (!consistent(picture))
    return error::MailError(error::Code::Storage, "picture sizes do not fit its pixels");
  const std::string bytes = encode(key, picture);
  std::lock_guard lock(guard().mutex);
  if (taken_at && *taken_at != guard().removals) return {};
  return store::write_file(path(), bytes, store::Sync::None);
}

namespace {
// The kept file, opened, with its size and its first bytes (at most a header's worth). Read before the window
// exists: only a regular file is read, so that whatever stands in its place (a pipe, a link to a device, a
// huge file) cannot hold the start. A pipe opened without waiting is refused by its type.
struct Opened {
  Fd file;
  std::uint64_t size = 0;
  std::string start;
};
std::optional<Opened> open_kept() {
  Opened out{Fd{::open(path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)}, 0, {}};
  struct stat st {};
  if (out.file.fd < 0 || ::fstat(out.file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return std::nullopt;
  out.size = static_cast<std::uint64_t>(st.st_size);
  auto start =
      read_at(out.file.fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(out.size, kMaxHeader)));
  if (!start) return std::nullopt;
  out.start = std::move(*start);
  return out;
}
}  // namespace

std::optional<Picture> load(std::string_view key) {
  // Only a file of the size its header gives is read.
  auto kept = open_kept();
  auto head = kept ? header(kept->start, key) : std::nullopt;
  if (!head) return std::nullopt;
  const std::uint64_t length = std::uint64_t{head->picture.stride} * head->picture.height;
  if (kept->size != head->length + length) return std::nullopt;
  auto pixels = read_at(kept->file.fd, head->length, static_cast<std::size_t>(length));
  if (!pixels) return std::nullopt;
  head->picture.pixels = std::move(*pixels);
  return std::move(head->picture);
}

std::optional<std::string> kept_key() {
  const auto kept = open_kept();
  if (!kept || kept->start.compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  const auto end = kept->start.find('\n', kMagic.size());
  if (end == std::string::npos) return std::nullopt;
  return kept->start.substr(kMagic.size(), end - kMagic.size());
}

namespace {

// The picture's file removed, if there is one: a slow disk holds an unlink for seconds even when it has
// nothing to remove, and every change of the start screen asks for a removal.
void remove_picture() {
  std::error_code ec;
  if (std::filesystem::symlink_status(path(), ec).type() == std::filesystem::file_type::not_found) return;
  std::filesystem::remove(path(), ec);
}

}  // namespace

void forget() {
  std::lock_guard lock(guard().mutex);
  ++guard().removals;
  remove_picture();
}

void discard() {
  std::lock_guard lock(guard().mutex);
  remove_picture();
}

}  // namespace start_frame
