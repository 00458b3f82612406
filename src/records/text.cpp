/*
 * Implements the shared text helpers. ASCII case mapping works byte by byte. UTF-8 checking and
 * repair skip ASCII runs eight bytes at a time and hand every other lead byte to utf8_sequence.
 * Code points are decoded and encoded, lower-casing goes through ICU, trimming uses White_Space,
 * and the last path component is picked out. valid_utf8, repair_utf8 and next_char all use
 * utf8_sequence's `bad` count, so a broken sequence covers the same bytes whether it is checked,
 * replaced or decoded. trim reads through next_char, so invalid bytes become U+FFFD and never
 * count as space.
 */
#include "records/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace text {

namespace {

// U+FFFD encoded as UTF-8; repair_utf8 appends one per invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the first byte run of s[i, n) that is all ASCII, eight bytes at a time.
std::size_t ascii_run(const unsigned char* p, std::size_t i, std::size_t n) {
  // memcpy avoids an unaligned load. A set high bit in any of the eight bytes means a non-ASCII
  // byte, and the byte loop below then finds exactly which one.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  // Returns an absolute index, not a length: the first byte >= 0x80 at or after i, or n.
  return i;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, bad;
  // Each pass skips an ASCII run and then checks exactly one non-ASCII sequence.
  while ((i = ascii_run(p, i, n)) < n) {
    const std::size_t len = utf8_sequence(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  std::size_t i = 0;  // s[done, i) is valid and not yet copied
  std::size_t done = 0, bad;
  while ((i = ascii_run(p, i, n)) < n) {
    const std::size_t len = utf8_sequence(s, i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    // out stays empty until the first invalid sequence. For "a\xFFb" the result is "a", EF BF BD,
    // "b": five bytes, n + 2.
    if (out.empty()) out.reserve(n + 2);
    out.append(s.data() + done, i - done);
    out += kReplacement;
    // For E2 82 followed by 'x', bad is 2, so both bytes become a single U+FFFD and 'x' is read
    // next.
    i += bad;
    done = i;
  }
  // After any replacement, done is at least 1, so 0 here means nothing was replaced.
  if (done == 0) return std::string(s);
  out.append(s.data() + done, n - done);
  return out;
}

std::string without_bidi_controls(std::string_view s) {
  // In UTF-8: U+202A-U+202E are E2 80 AA-AE, U+2066-U+2069 are E2 81 A6-A9.
  const auto control = [&](std::size_t i) {
    // A control takes three bytes, so fewer than three left at i cannot be one.
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (control(i)) {
      i += 3;
    } else {
      // Every other byte is copied alone, so invalid UTF-8 passes through untouched.
      out += s[i];
      ++i;
    }
  }
  return out;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // ASCII fast path; like the rest, it needs i < s.size().
  if (p[i] < 0x80) return p[i++];
  std::size_t bad;
  const std::size_t len = utf8_sequence(s, i, bad);
  if (len == 0) {
    i += bad;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits (5, 4 or 3 of them). For E2 82 AC: 0x02, then 0x82, then
  // 0x20AC.
  char32_t c = p[i] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Substituting before encoding keeps the output well-formed UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9: 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lower(std::string_view s) {
  std::string out;
  // Converts to ICU's UTF-16 string, lower-cases it and writes the UTF-8 result into out.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!white_space(next_char(s, i)))
      break;  // U+FFFD, the reading of an invalid sequence, is no white space
    start = i;
  }
  // For "  ab \t", start becomes 2 and end becomes 4, giving "ab".
  std::size_t end = start;  // the end of the last character that is not white space
  for (std::size_t i = start; i < s.size();)
    if (!white_space(next_char(s, i))) end = i;
  return s.substr(start, end - start);
}

std::optional<std::string_view> last_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // The <= also visits the piece after the last '/'. For "a/b/./" the pieces are "a", "b", "." and
  // "", so "b" is the result.
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(pos, end - pos);
    if (!comp.empty() && comp != ".") last = comp;
    pos = end + 1;
  }
  // For "a/..", nothing is returned, not "a".
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

}  // namespace text
