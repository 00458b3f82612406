/*
 * Implements the checksummed journal: line() puts a text's hash before it, texts() reads from the
 * start up to the first unterminated or mismatching line, and append() adds lines only to a
 * journal of the expected size.
 */
#include "store/journal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/files.h"

namespace journal {

namespace {

// 64-bit FNV-1a of the bytes, written as 16 lower-case hex digits, most significant first and
// padded with zeros.
std::string hash_hex(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 15];
  return out;
}

error::MailError failure(int err) {
  return error::MailError(error::Code::Storage, error::os_error_text(err));
}

}  // namespace

std::string line(std::string_view text) {
  std::string out = hash_hex(text);
  out += ' ';
  out += text;
  out += '\n';
  return out;
}

std::vector<std::string_view> texts(std::string_view bytes, std::size_t& valid) {
  std::vector<std::string_view> out;
  valid = 0;
  while (valid < bytes.size()) {
    const std::size_t end = bytes.find('\n', valid);
    if (end == std::string_view::npos) break;
    const std::string_view l = bytes.substr(valid, end - valid);
    // A good line needs 16 digits, a space and at least one byte of text (18 bytes). A bad line,
    // or a last one without its newline, ends the read and leaves valid at that line's start.
    if (l.size() < 18 || l[16] != ' ' || hash_hex(l.substr(17)) != l.substr(0, 16)) break;
    out.push_back(l.substr(17));
    valid = end + 1;
  }
  return out;
}

error::Result<void> append(const std::filesystem::path& path, std::string_view bytes, std::size_t expected,
                           store::Sync sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno);
  struct stat st {};
  int err = 0;
  // The size is checked on the opened descriptor, so a journal grown or cut by another writer
  // fails with ESTALE instead of getting lines after foreign bytes.
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != expected)
    err = ESTALE;
  else
    err = files::write_all(fd, bytes);
  if (err == 0 && sync == store::Sync::Durable && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return failure(err);
  if (expected == 0 && sync == store::Sync::Durable) {
    // A new journal is an entry of its folder that must outlast a power cut as well.
    const auto dir = path.parent_path();
    // An empty parent means the current directory. A folder that cannot be opened is skipped, and
    // the append still succeeds.
    const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  return {};
}

}  // namespace journal
