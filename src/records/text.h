// Text helpers every part shares: ASCII letter case, UTF-8 checking and repair, Unicode lower-casing and
// trimming (ICU, root locale, never the process's locale), text without reordering controls for display and
// the last component of a path. Protocol words (IMAP atoms, SMTP replies, MIME types) use the ASCII
// functions; user text (names, addresses, folder names) the Unicode ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// ---- ASCII ----

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Space, tab, line feed, carriage return, form feed and vertical tab.
constexpr bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Only the letters A-Z and a-z change; every other byte (also those of UTF-8 sequences) stays.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal when compared without regard to the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// ---- UTF-8 ----

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD: each maximal subpart of a well-formed sequence (or
// a single byte that starts none) gives one U+FFFD. Valid text comes back unchanged.
std::string repair_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0 when the bytes there form none;
// then `bad` is the length of the maximal subpart of a well-formed sequence (at least 1), which repair_utf8
// replaces by one U+FFFD. Inline: the JSON parser and writer call it for every character above U+007F.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return len;
}
// Decodes the character at s[i] (i < s.size()) and moves i past it; an invalid sequence (each maximal subpart
// of a well-formed one, as repair_utf8 counts them) reads as U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i);
// Calls f(character, its bytes) for each character of s in order, reading characters as next_char does.
template <class F>
void each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_char(s, i);
    f(c, s.substr(start, i - start));
  }
}
// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The two-character escape that C-like string syntaxes (JSON, the IMAP values' debug form) share for a quote,
// a backslash, a line feed, a carriage return and a tab ("\\n" for a line feed); nullptr for any other byte.
constexpr const char* c_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// ---- Unicode (ICU, root locale) ----

// The full Unicode lower-case mapping ("ẞ" gives "ß", "İ" gives "i̇"); invalid UTF-8 reads as U+FFFD.
std::string lower(std::string_view s);
// Whether the code point has the Unicode White_Space property.
bool white_space(char32_t c);
// s without its leading and trailing White_Space characters; a byte that is not valid UTF-8 is no white
// space.
std::string_view trim(std::string_view s);

// ---- display ----

// s without the characters that only reorder text: the embeddings and overrides U+202A-U+202E and the
// isolates U+2066-U+2069. A name or subject from outside shows without them, so that it cannot show itself,
// or what follows it, backwards; right-to-left writing itself needs none of them. Everything else stays as it
// is, also bytes that are not valid UTF-8.
std::string without_bidi_controls(std::string_view s);

// ---- paths ----

// The last component of a '/'-separated path as its components give it: empty components and "." do not
// count; none when nothing is left or the last one is "..".
std::optional<std::string_view> last_component(std::string_view path);

}  // namespace text
