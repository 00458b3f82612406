// Header text with RFC 2047 encoded-words, decoded here rather than by GMime, and text in a declared charset
// as UTF-8.
//
// GMime 3.2.13 decodes a run of adjacent encoded-words of one charset as one block of base64 or
// quoted-printable: a padded base64 word ("...=") ends its decoder, and every word after it in the run is
// lost ("=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IG9uZQ==?=" reads "café"). It also converts raw 8-bit bytes inside a
// word with the word's charset, so the UTF-8 that some clients write raw into a word labelled ISO-8859-1
// reads as "JÃ¼rgen". Here each word is decoded on its own; then the bytes of adjacent words of one charset
// are joined (a character may be split between two words) and converted, raw 8-bit runs that are valid UTF-8
// taken as UTF-8.
#include <glib.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "mime/gmime_part.h"
#include "records/text.h"

namespace mime {

namespace {

// Unicode code points of windows-1252's bytes 0x80..0x9F (the WHATWG Encoding Standard's table: the five
// bytes windows-1252 leaves undefined map to the C1 code points of the same value).
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string from_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else if (b < 0xA0)
      text::append_utf8(out, kCp1252High[b - 0x80]);
    else
      text::append_utf8(out, b);
  }
  return out;
}

// The labels the WHATWG Encoding Standard reads as windows-1252 (browsers do the same).
bool cp1252_label(std::string_view label) {
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  for (std::string_view l : kLabels)
    if (text::ascii_iequal(label, l)) return true;
  return false;
}

// The ASCII labels: text so labelled that is valid UTF-8 is UTF-8 written by a client that did not say so.
bool ascii_label(std::string_view label) {
  return text::ascii_iequal(label, "us-ascii") || text::ascii_iequal(label, "ascii") ||
         text::ascii_iequal(label, "ansi_x3.4-1968");
}

// UTF-16 by its label: 0 for "UTF-16" (the order from a byte order mark), 1 for little-endian, 2 for
// big-endian, -1 for any other label.
int utf16_label(std::string_view label) {
  if (text::ascii_iequal(label, "utf-16") || text::ascii_iequal(label, "utf16")) return 0;
  if (text::ascii_iequal(label, "utf-16le") || text::ascii_iequal(label, "utf16le")) return 1;
  if (text::ascii_iequal(label, "utf-16be") || text::ascii_iequal(label, "utf16be")) return 2;
  return -1;
}

// UTF-16 as UTF-8. A byte order mark decides the order wherever it stands (also against the label: the
// writer knew its bytes), and is dropped. Without one, "UTF-16" is big-endian (RFC 2781) unless the bytes
// plainly say otherwise: text whose ASCII letters have their zero byte second is little-endian. A lone
// surrogate or a last odd byte is U+FFFD.
std::string from_utf16(std::string_view bytes, int label) {
  bool little = label == 1;
  if (label == 0) {
    std::size_t zero_first = 0, zero_second = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      zero_first += bytes[i] == '\0' && bytes[i + 1] != '\0';
      zero_second += bytes[i] != '\0' && bytes[i + 1] == '\0';
    }
    little = zero_second > zero_first;
  }
  std::string out;
  out.reserve(bytes.size());
  char32_t high = 0;  // a high surrogate waiting for its pair
  auto unit_at = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little ? (b << 8 | a) : (a << 8 | b));
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit_at(i);
    if (u == 0xFFFE) {  // a mark in the other order
      little = !little;
      u = 0xFEFF;
    }
    if (u >= 0xDC00 && u <= 0xDFFF && high) {
      text::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
      high = 0;
      continue;
    }
    if (high) text::append_utf8(out, 0xFFFD);
    high = 0;
    if (u >= 0xD800 && u <= 0xDBFF)
      high = u;
    else if (u >= 0xDC00 && u <= 0xDFFF)
      text::append_utf8(out, 0xFFFD);
    else if (u != 0xFEFF)
      text::append_utf8(out, u);
  }
  if (high || bytes.size() % 2) text::append_utf8(out, 0xFFFD);
  return out;
}

std::string_view trim_label(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string charset_text(std::string_view bytes, std::string_view charset) {
  const std::string label(trim_label(charset));
  if (label.empty() || ascii_label(label))
    return text::valid_utf8(bytes) ? std::string(bytes) : from_cp1252(bytes);
  if (cp1252_label(label)) return from_cp1252(bytes);
  if (const int order = utf16_label(label); order >= 0) return from_utf16(bytes, order);
  const char* name = g_mime_charset_iconv_name(label.c_str());
  if (name && (text::ascii_iequal(name, "utf-8") || text::ascii_iequal(name, "utf8")))
    return text::valid_utf8(bytes) ? std::string(bytes) : text::repair_utf8(bytes);
  if (name && (cp1252_label(name))) return from_cp1252(bytes);
  if (name) {
    gsize written = 0;
    GError* err = nullptr;
    gchar* out =
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", name, nullptr, &written, &err);
    if (out) {
      std::string s(out, written);
      g_free(out);
      return text::valid_utf8(s) ? s : text::repair_utf8(s);
    }
    g_clear_error(&err);
  }
  // An unknown or wrong charset: UTF-8 when the bytes are, else windows-1252 (which takes any byte).
  return text::valid_utf8(bytes) ? std::string(bytes) : from_cp1252(bytes);
}

namespace {

bool wsp(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A stretch of bytes and the charset they are in; an empty charset is raw header text.
struct Piece {
  std::string bytes;
  std::string charset;
  bool word = false;
};

// One encoded-word found at `at`: its end, its charset (without an RFC 2231 language) and its pieces.
struct Word {
  std::size_t end = 0;
  std::vector<Piece> pieces;
};

// The next "?=" and the next white space at or after a place, for places that only move forward: each
// search goes on from where the last one ended, so reading a whole header stays linear in its length.
class Ahead {
 public:
  explicit Ahead(std::string_view s) : s_(s) {}
  std::size_t close(std::size_t i) {
    return next(i, close_, [&](std::size_t from) { return s_.find("?=", from); });
  }
  std::size_t space(std::size_t i) {
    return next(i, space_, [&](std::size_t from) { return s_.find_first_of(" \t\r\n", from); });
  }

 private:
  template <class Find>
  std::size_t next(std::size_t i, std::size_t& known, Find find) {
    if (known != kUnknown && (known == std::string_view::npos || known >= i)) return known;
    known = find(i);
    return known;
  }
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view s_;
  std::size_t close_ = kUnknown;
  std::size_t space_ = kUnknown;
};

// Reads "=?charset?B|Q?text?=" at `at`; false when what stands there is not one.
bool read_word(std::string_view s, std::size_t at, Ahead& ahead, Word& out) {
  if (s.compare(at, 2, "=?") != 0) return false;
  std::size_t i = at + 2;
  const std::size_t q1 = s.substr(0, std::min(s.size(), i + 65)).find('?', i);
  if (q1 == std::string_view::npos || q1 == i) return false;
  std::string_view charset = s.substr(i, q1 - i);
  for (char c : charset)
    if (wsp(c)) return false;
  if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  const char enc = static_cast<char>(s[q1 + 1] | 0x20);
  if (enc != 'b' && enc != 'q') return false;
  i = q1 + 3;
  const std::size_t close = ahead.close(i);
  if (close == std::string_view::npos || ahead.space(i) < close) return false;
  const std::string_view payload = s.substr(i, close - i);
  out.end = close + 2;
  out.pieces.clear();
  const std::string cs(charset);
  auto add = [&](char byte, bool raw8) {
    const std::string& which = raw8 ? std::string() : cs;
    if (out.pieces.empty() || out.pieces.back().charset != which || out.pieces.back().word == raw8)
      out.pieces.push_back(Piece{{}, which, !raw8});
    out.pieces.back().bytes += byte;
  };
  if (enc == 'b') {
    unsigned bits = 0;
    int nbits = 0;
    for (char c : payload) {
      if (c == '=') break;
      const int v = base64_value(c);
      if (v < 0) continue;
      bits = (bits << 6) | static_cast<unsigned>(v);
      nbits += 6;
      if (nbits >= 8) {
        nbits -= 8;
        add(static_cast<char>((bits >> nbits) & 0xFF), false);
      }
    }
  } else {
    for (std::size_t k = 0; k < payload.size(); ++k) {
      const char c = payload[k];
      if (c == '_') {
        add(' ', false);
      } else if (c == '=' && k + 2 < payload.size() && hex_value(payload[k + 1]) >= 0 &&
                 hex_value(payload[k + 2]) >= 0) {
        add(static_cast<char>(hex_value(payload[k + 1]) * 16 + hex_value(payload[k + 2])), false);
        k += 2;
      } else {
        // Raw 8-bit bytes inside a word: kept apart, to be read as UTF-8 when they are.
        add(c, static_cast<unsigned char>(c) >= 0x80);
      }
    }
  }
  // Raw 8-bit runs that are not UTF-8 are in the word's charset after all.
  for (auto& p : out.pieces)
    if (!p.word && !text::valid_utf8(p.bytes)) {
      p.charset = cs;
      p.word = true;
    } else if (!p.word) {
      p.charset = "utf-8";
      p.word = true;
    }
  return true;
}

// Whether two words' charset labels name one charset: labels in any letter case ("UTF-8", "utf-8"), or
// aliases of one converter ("utf8").
bool same_charset(const std::string& a, const std::string& b) {
  if (text::ascii_iequal(a, b)) return true;
  if (a.empty() || b.empty()) return false;
  const char* ca = g_mime_charset_iconv_name(a.c_str());
  const char* cb = g_mime_charset_iconv_name(b.c_str());
  return ca && cb && text::ascii_iequal(ca, cb);
}

// The header value as pieces: raw text and the decoded words, the white space between two adjacent words
// dropped and the bytes of adjacent words of one charset joined. `runs` receives, for each run of adjacent
// words, the range of its pieces, and `spans` the range of its bytes in `s`.
std::vector<Piece> split(std::string_view s, std::vector<std::pair<std::size_t, std::size_t>>* runs = nullptr,
                         std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr) {
  std::vector<Piece> pieces;
  std::string raw;            // text read since the last piece
  bool in_run = false;        // the last thing read was a word, with only white space since
  std::size_t run_start = 0;  // the current run's first piece
  std::size_t run_from = 0;   // the byte where it begins
  std::size_t run_to = 0;     // the byte after its last word
  auto end_run = [&] {
    if (!in_run) return;
    if (runs) runs->emplace_back(run_start, pieces.size());
    if (spans) spans->emplace_back(run_from, run_to);
    in_run = false;
  };
  Word w;
  Ahead ahead(s);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '?' && read_word(s, i, ahead, w)) {
      if (in_run) {
        raw.clear();  // only white space since the last word: not text
      } else {
        if (!raw.empty()) pieces.push_back(Piece{std::move(raw), "", false});
        raw.clear();
        in_run = true;
        run_start = pieces.size();
        run_from = i;
      }
      for (auto& p : w.pieces) {
        if (pieces.size() > run_start && same_charset(pieces.back().charset, p.charset))
          pieces.back().bytes += p.bytes;
        else
          pieces.push_back(std::move(p));
      }
      run_to = w.end;
      i = w.end;
      continue;
    }
    if (in_run && !wsp(s[i])) end_run();
    raw += s[i++];
  }
  end_run();
  if (!raw.empty()) pieces.push_back(Piece{std::move(raw), "", false});
  return pieces;
}

std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Raw header text word by word: a header may hold UTF-8 in one word and Latin-1 in the next.
std::string raw_text(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t end = i;
    while (end < bytes.size() && !wsp(bytes[end])) ++end;
    out += charset_text(bytes.substr(i, end - i), "");
    while (end < bytes.size() && wsp(bytes[end])) out += bytes[end++];
    i = end;
  }
  return out;
}

std::string to_text(const std::vector<Piece>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k)
    out += pieces[k].charset.empty() ? raw_text(pieces[k].bytes)
                                     : charset_text(pieces[k].bytes, pieces[k].charset);
  return out;
}

}  // namespace

std::string decode_words(std::string_view raw) {
  std::string s = unfold(raw);
  const std::size_t first = s.find_first_not_of(" \t");
  s.erase(0, first == std::string::npos ? s.size() : first);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  const auto pieces = split(s);
  return to_text(pieces, 0, pieces.size());
}

std::string reencode_words(std::string_view raw) {
  if (raw.find("=?") == std::string_view::npos) return std::string(raw);
  const std::string s = unfold(raw);
  std::vector<std::pair<std::size_t, std::size_t>> runs, spans;
  const auto pieces = split(s, &runs, &spans);
  if (runs.empty()) return std::string(raw);
  std::string out;
  std::size_t from = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    out.append(s, from, spans[r].first - from);
    const std::string text = to_text(pieces, runs[r].first, runs[r].second);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    out += "=?utf-8?b?";
    out += b64;
    out += "?=";
    g_free(b64);
    from = spans[r].second;
  }
  out.append(s, from, std::string::npos);
  return out;
}

}  // namespace mime
