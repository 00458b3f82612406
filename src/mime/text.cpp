// The small text rules of the mime module: header cleaning, message ids, dates, HTML and plain text, the
// remote-content pattern and the content-type table for local files.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstring>
#include <ctime>
#include <mutex>

#include "mime/mime.h"
#include "store/accounts.h"

namespace mime {

namespace {

// Locale-independent, unlike std::isspace, so bytes of multi-byte UTF-8 characters are never taken
// for spaces.
bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only ASCII letters change; bytes from 0x80 up pass through, so UTF-8 sequences stay intact.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Writes cp as one to four UTF-8 bytes; for example U+00E9 gives 0xC0|3 = 0xC3 and then 0x80|0x29
// = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  // NUL, values past U+10FFFF and surrogate halves become U+FFFD, so the output is always
  // well-formed UTF-8.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Leading '<'s and trailing '>'s removed from trimmed text.
std::string strip_brackets(std::string_view text) {
  // For example "  <<a@b>> " gives "a@b", and text made only of brackets gives an empty string.
  std::string t = accounts::trim(text);
  std::size_t b = 0, e = t.size();
  while (b < e && t[b] == '<') ++b;
  while (e > b && t[e - 1] == '>') --e;
  return t.substr(b, e - b);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so a leap day falls at the end of the year; January and February
  // belong to the year before. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floor division, so a negative year still leaves yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: day 0 gives y=1970, m=1, d=1, and day -1 gives 1969-12-31.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the origin to the start of a March-based year, so each 400-year era holds exactly
  // 146097 days.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must be 1..12, since it indexes kDays directly; 1900 gets 28 February days and 2000 gets 29.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// ---- header text ----

std::string clean(std::string_view text) {
  // Each C0 control, DEL and C1 control (encoded as 0xC2 0x80..0x9F) becomes one space, so a
  // header value never carries a line break; all other bytes, invalid UTF-8 included, pass
  // unchanged before the trim.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return accounts::trim(out);
}

// Wraps the id in exactly one pair of brackets: "<<a@b>" gives "<a@b>", while " <> " gives
// nullopt.
std::optional<std::string> bracket(std::string_view text) {
  std::string rest = strip_brackets(text);
  if (rest.empty()) return std::nullopt;
  return "<" + rest + ">";
}

// Gives an empty string, not nullopt, when nothing is left.
std::string unbracket(std::string_view text) {
  return strip_brackets(text);
}

// Keeps the input order and any duplicates; it only drops entries that are empty once stripped.
std::vector<std::string> ids(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto b = bracket(t)) out.push_back(std::move(*b));
  return out;
}

// An absent or blank address gives nullopt. A name is kept only when it is non-empty after
// cleaning and differs from the address, so a name that repeats the address is dropped.
std::optional<model::Address> address(const Message::RawAddress& raw) {
  if (!raw.address) return std::nullopt;
  std::string addr = clean(*raw.address);
  if (addr.empty()) return std::nullopt;
  model::Address out;
  if (raw.name) {
    std::string name = clean(*raw.name);
    if (!name.empty() && name != addr) out.name = std::move(name);
  }
  out.address = std::move(addr);
  return out;
}

// ---- dates ----

namespace {

// Seconds since the epoch (any 64-bit value; no conversion to a clock type that could overflow) as
// YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string format_date(std::int64_t secs, std::int64_t millis) {
  // C++ division truncates toward zero, so a negative remainder is moved into the previous day:
  // secs=-1 gives days=-1, rem=86399, which prints as 1969-12-31T23:59:59.000Z.
  std::int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[80];
  // The field widths are minimums, so years past 9999 print with more digits; millis is expected
  // in 0..999.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                m, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(millis));
  return buf;
}

}  // namespace

std::string date_text_seconds(std::int64_t unix_seconds) {
  return format_date(unix_seconds, 0);
}

std::string date_text(std::chrono::system_clock::time_point t) {
  // For a time point 1 ms before the epoch, ms=-1 gives secs=0 and millis=-1, and the step below
  // corrects that to secs=-1, millis=999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000, millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  return format_date(secs, millis);
}

// Parses "d-Mon-yyyy hh:mm:ss +zzzz" into seconds since the epoch in UTC. Each field is read in
// order with no backtracking, any deviation gives nullopt, and so does trailing text.
std::optional<std::int64_t> internaldate(std::string_view text) {
  const std::string t = accounts::trim(text);
  std::size_t i = 0;
  // Reads at least min and at most max digits; a longer run is cut at max, so the check that
  // follows fails: a year "19700" leaves a '0' where a blank must be.
  auto digits = [&](std::size_t min, std::size_t max) -> std::optional<std::int64_t> {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < t.size() && i - start < max && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  };
  auto lit = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto blanks = [&] {
    std::size_t start = i;
    while (i < t.size() && ascii_space(t[i])) ++i;
    return i > start;
  };
  const auto day = digits(1, 2);
  if (!day || !lit('-')) return std::nullopt;
  static constexpr std::array<const char*, 12> kMonths = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};
  std::string word;
  // The month must be the full English name or its first three letters in any case; "Sept" matches
  // neither.
  while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z')))
    word += ascii_lower(t[i++]);
  unsigned month = 0;
  for (unsigned k = 0; k < 12; ++k) {
    const std::string_view full = kMonths[k];
    if (word == full || word == full.substr(0, 3)) month = k + 1;
  }
  if (month == 0 || !lit('-')) return std::nullopt;
  const auto year = digits(4, 4);
  if (!year || !blanks()) return std::nullopt;
  const auto hh = digits(1, 2);
  if (!hh || !lit(':')) return std::nullopt;
  const auto mm = digits(1, 2);
  if (!mm || !lit(':')) return std::nullopt;
  const auto ss = digits(1, 2);
  if (!ss || !blanks()) return std::nullopt;
  int sign = 0;
  if (lit('+'))
    sign = 1;
  else if (lit('-'))
    sign = -1;
  else
    return std::nullopt;
  const auto zh = digits(2, 2);
  if (!zh) return std::nullopt;
  // The colon in the offset is optional, so "+0100" and "+01:00" are both accepted.
  lit(':');
  const auto zm = digits(2, 2);
  if (!zm || i != t.size()) return std::nullopt;
  // The day is checked against the real month length, so 29-Feb-1900 is rejected; second 60 is
  // allowed.
  if (*day < 1 || *day > days_in_month(*year, month) || *hh > 23 || *mm > 59 || *ss > 60 || *zh > 23 ||
      *zm > 59)
    return std::nullopt;
  const std::int64_t local =
      days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hh * 3600 + *mm * 60 + *ss;
  // The offset is subtracted to reach UTC: "1-Jan-1970 01:00:00 +0100" gives 3600 - 3600 = 0.
  return local - sign * (*zh * 3600 + *zm * 60);
}

// ---- HTML and plain text ----

std::string text_to_html(std::string_view text) {
  // Only &, < and > are escaped, and the text is placed only between the pre tags; pre-wrap keeps
  // line breaks while still wrapping, and font:inherit keeps the surrounding font.
  std::string out = "<pre style=\"white-space:pre-wrap;font:inherit\">";
  out.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  out += "</pre>";
  return out;
}

namespace {

// Names are matched case-sensitively, which is why "auml" and "Auml" are separate rows.
struct Entity {
  const char* name;
  std::uint32_t cp;
};
// The named character references that mail HTML uses in practice.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"bull", 0x2022},  {"middot", 0xB7},
    {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},    {"sect", 0xA7},
    {"deg", 0xB0},     {"plusmn", 0xB1},   {"times", 0xD7},    {"divide", 0xF7},  {"laquo", 0xAB},
    {"raquo", 0xBB},   {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"iexcl", 0xA1},   {"iquest", 0xBF},
    {"shy", 0xAD},     {"para", 0xB6},     {"micro", 0xB5},    {"frac12", 0xBD},  {"frac14", 0xBC},
    {"frac34", 0xBE},  {"sup2", 0xB2},     {"sup3", 0xB3},     {"auml", 0xE4},    {"ouml", 0xF6},
    {"uuml", 0xFC},    {"Auml", 0xC4},     {"Ouml", 0xD6},     {"Uuml", 0xDC},    {"szlig", 0xDF},
    {"aacute", 0xE1},  {"eacute", 0xE9},   {"iacute", 0xED},   {"oacute", 0xF3},  {"uacute", 0xFA},
    {"agrave", 0xE0},  {"egrave", 0xE8},   {"igrave", 0xEC},   {"ograve", 0xF2},  {"ugrave", 0xF9},
    {"acirc", 0xE2},   {"ecirc", 0xEA},    {"icirc", 0xEE},    {"ocirc", 0xF4},   {"ucirc", 0xFB},
    {"ccedil", 0xE7},  {"Ccedil", 0xC7},   {"ntilde", 0xF1},   {"Ntilde", 0xD1},  {"Eacute", 0xC9},
    {"Aacute", 0xC1},  {"Agrave", 0xC0},   {"aring", 0xE5},    {"Aring", 0xC5},   {"oslash", 0xF8},
    {"Oslash", 0xD8},  {"aelig", 0xE6},    {"AElig", 0xC6},    {"zwnj", 0x200C},  {"zwj", 0x200D},
    {"ensp", 0x2002},  {"emsp", 0x2003},   {"thinsp", 0x2009}, {"rarr", 0x2192},  {"larr", 0x2190},
};

// The longest reference read, "&" to ";" inclusive ("&#x0010FFFF;" has 12 bytes; every name is shorter).
constexpr std::size_t kEntityMax = 12;

// Decodes the character reference at h[i] == '&'. Returns the bytes consumed (0 when it is no reference).
// Looks at most kEntityMax bytes ahead, so a body of many '&' costs one short look each.
std::size_t entity(std::string_view h, std::size_t i, std::string& out) {
  // Without a ';' within the next kEntityMax bytes, as in "&amp " or a lone "&", nothing is
  // decoded and the caller writes the '&' as text.
  const std::size_t ahead = h.substr(i + 1, kEntityMax).find(';');
  if (ahead == std::string_view::npos) return 0;
  const std::size_t semi = i + 1 + ahead;
  const std::string_view body = h.substr(i + 1, semi - i - 1);
  if (body.size() >= 2 && body[0] == '#') {
    std::uint32_t cp = 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // Up to 8 digits, decimal as "&#233;" or hex as "&#xE9;", both giving U+00E9.
    if (digits.empty() || digits.size() > 8) return 0;
    for (char c : digits) {
      unsigned v;
      if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F')
        v = static_cast<unsigned>(c - 'A' + 10);
      else
        return 0;
      cp = cp * (hex ? 16 : 10) + v;
      // Clamped above the Unicode range so further digits cannot overflow; append_utf8 then turns
      // it, like "&#0;", into U+FFFD.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    append_utf8(out, cp);
    return semi - i + 1;
  }
  for (const auto& e : kEntities) {
    if (body == e.name) {
      if (e.cp != 0xAD) append_utf8(out, e.cp);  // a soft hyphen shows nothing
      return semi - i + 1;
    }
  }
  return 0;
}

// lower_word must already be lowercase, and i must not exceed h.size(); h is compared ASCII
// case-insensitively.
bool ieq_prefix(std::string_view h, std::size_t i, std::string_view lower_word) {
  if (h.size() - i < lower_word.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k)
    if (ascii_lower(h[i + k]) != lower_word[k]) return false;
  return true;
}

// Elements whose contents are never shown.
bool hidden_element(std::string_view n) {
  return n == "script" || n == "style" || n == "head" || n == "title" || n == "template" || n == "noscript";
}

// Paragraph elements leave a blank line (two line feeds); line elements leave one.
bool paragraph_element(std::string_view n) {
  return n == "p" || n == "h1" || n == "h2" || n == "h3" || n == "h4" || n == "h5" || n == "h6" ||
         n == "blockquote" || n == "table" || n == "ul" || n == "ol" || n == "dl" || n == "pre" || n == "hr";
}

bool line_element(std::string_view n) {
  return n == "div" || n == "tr" || n == "li" || n == "dt" || n == "dd" || n == "section" || n == "article" ||
         n == "header" || n == "footer" || n == "nav" || n == "aside" || n == "form" || n == "fieldset" ||
         n == "address" || n == "figure" || n == "figcaption" || n == "center" || n == "main" ||
         n == "caption" || n == "tbody" || n == "thead" || n == "tfoot";
}

// Writes the text; knows how many line feeds end it so far without looking back over them.
class TextWriter {
 public:
  // Outside pre, a run of whitespace becomes one pending space, written only before the next
  // visible character and dropped at a line start; in pre, every byte is kept.
  void text(std::string_view s, bool pre) {
    for (char c : s) {
      if (!pre && ascii_space(c)) {
        space_ = !at_line_start();
        continue;
      }
      if (space_) put(' ');
      space_ = false;
      put(c);
    }
  }
  // Adds line feeds only until n end the output, so "</p><p>" gives one blank line, not two;
  // nothing is added at the very start, and a pending space is dropped.
  void breaks(std::size_t n) {
    space_ = false;
    if (out_.empty()) return;
    while (newlines_ < n) put('\n');
  }
  // A table cell after another on the same line is set apart by a tab.
  void cell() {
    space_ = false;
    if (!at_line_start()) put('\t');
  }
  // Trailing spaces and line feeds go, even those written in pre mode.
  std::string finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    return std::move(out_);
  }

 private:
  void put(char c) {
    out_ += c;
    // Any other character resets the count, so newlines_ always counts only the line feeds at the
    // very end.
    newlines_ = c == '\n' ? newlines_ + 1 : 0;
  }
  bool at_line_start() const { return out_.empty() || newlines_ > 0; }
  std::string out_;
  std::size_t newlines_ = 0;  // line feeds at the end of out_
  bool space_ = false;
};

}  // namespace

// One pass over h. pre counts open pre elements, so nested ones work, and while it is positive
// whitespace is kept.
std::string html_to_text(std::string_view h) {
  TextWriter w;
  int pre = 0;
  std::size_t i = 0;
  const std::size_t n = h.size();
  std::string decoded;
  while (i < n) {
    const char c = h[i];
    if (c == '&') {
      decoded.clear();
      // Decoded characters are written verbatim even outside pre, so a space from "&#32;" is not
      // collapsed.
      if (const std::size_t used = entity(h, i, decoded)) {
        w.text(decoded, true);
        i += used;
      } else {
        w.text("&", pre > 0);
        ++i;
      }
      continue;
    }
    if (c != '<') {
      // Copies the whole run up to the next '<' or '&' in one call.
      const std::size_t next = h.find_first_of("<&", i);
      const std::size_t end = next == std::string_view::npos ? n : next;
      w.text(h.substr(i, end - i), pre > 0);
      i = end;
      continue;
    }
    // A comment, a declaration or a processing instruction.
    if (h.compare(i, 4, "<!--") == 0) {
      const std::size_t end = h.find("-->", i + 4);
      // An unterminated comment hides the rest of the input.
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    // Skips to the first '>', with no special handling of quotes.
    if (i + 1 < n && (h[i + 1] == '!' || h[i + 1] == '?')) {
      const std::size_t end = h.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    std::size_t j = i + 1;
    const bool closing = j < n && h[j] == '/';
    if (closing) ++j;
    std::string name;
    // A tag name must start with a letter, so "a < b" and "<3" stay text.
    const bool letter = j < n && ((h[j] >= 'a' && h[j] <= 'z') || (h[j] >= 'A' && h[j] <= 'Z'));
    while (letter && j < n &&
           ((h[j] >= 'a' && h[j] <= 'z') || (h[j] >= 'A' && h[j] <= 'Z') || (h[j] >= '0' && h[j] <= '9')))
      name += ascii_lower(h[j++]);
    if (name.empty()) {  // a lone '<' is text
      w.text("<", pre > 0);
      ++i;
      continue;
    }
    // The end of the tag, quoted attribute values skipped.
    char quote = 0;
    // Quotes are tracked so a '>' inside an attribute value does not end the tag; an unclosed
    // quote runs the tag to the end of the input.
    while (j < n && (quote || h[j] != '>')) {
      if (quote) {
        if (h[j] == quote) quote = 0;
      } else if (h[j] == '"' || h[j] == '\'') {
        quote = h[j];
      }
      ++j;
    }
    // "<script/>" counts as self-closing and hides nothing.
    const bool self_closing = j > 0 && j < n && h[j - 1] == '/';
    i = j < n ? j + 1 : n;
    // Contents are dropped up to the next end tag whose text starts with "</" plus the name,
    // compared case-insensitively; without one the rest of the input is dropped.
    if (!closing && !self_closing && hidden_element(name)) {
      // Skip to the matching end tag.
      std::size_t k = i;
      const std::string end_tag = "</" + name;
      for (;;) {
        k = h.find("</", k);
        if (k == std::string_view::npos) {
          i = n;
          break;
        }
        if (ieq_prefix(h, k, end_tag)) {
          const std::size_t gt = h.find('>', k);
          i = gt == std::string_view::npos ? n : gt + 1;
          break;
        }
        k += 2;
      }
      continue;
    }
    // Both "<br>" and "</br>" give one line feed; tags not listed below vanish while their content
    // stays.
    if (name == "br") {
      w.text("\n", true);
    } else if (name == "pre") {
      // A stray "</pre>" cannot drive the count below zero.
      pre = closing ? std::max(0, pre - 1) : pre + 1;
      w.breaks(2);
    } else if (paragraph_element(name)) {
      w.breaks(2);
    } else if (line_element(name)) {
      w.breaks(1);
      // Only an opening li adds the "- " marker, after its line break.
      if (name == "li" && !closing) w.text("- ", true);
    } else if (name == "td" || name == "th") {
      // The first cell on a line gets no tab, since cell() writes one only away from a line start.
      if (!closing) w.cell();
    }
  }
  return w.finish();
}

// ---- remote content ----

namespace {

struct Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
};

const Compiled& remote_code() {
  static Compiled compiled;
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr const char kPattern[] =
        "(?i)(?:src|srcset|background|poster)\\s*=\\s*[\"']?\\s*(?:https?:)?//"
        "|url\\(\\s*[\"']?\\s*(?:https?:)?//"
        "|@import\\s+[\"']\\s*(?:https?:)?//";
    int err = 0;
    PCRE2_SIZE offset = 0;
    compiled.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &err,
                                  &offset, nullptr);
    if (compiled.code) compiled.jit = pcre2_jit_compile(compiled.code, PCRE2_JIT_COMPLETE) == 0;
  });
  return compiled;
}

}  // namespace

// The single shared instance; its search compiles the pattern on first use.
const RemotePattern REMOTE{};

// Allocates and frees its own match data on each call, so concurrent calls touch only the compiled
// code.
bool RemotePattern::search(std::string_view html) const {
  const Compiled& c = remote_code();
  if (!c.code) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c.code, nullptr);
  if (!md) return false;
  const int rc =
      pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(html.data()), html.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

// ---- content types of local files ----

std::string guess_type(std::string_view name) {
  // Uses the text after the last dot, so "a.tar.gz" maps by "gz"; a name with no dot is compared
  // whole, so a file named "PDF" gives application/pdf.
  const std::size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& ch : ext) ch = ascii_lower(ch);
  struct Row {
    const char* ext;
    const char* type;
  };
  static constexpr Row kTable[] = {
      {"7z", "application/x-7z-compressed"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"zip", "application/zip"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ics", "text/calendar"},
      {"vcf", "text/vcard"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
  };
  for (const auto& row : kTable)
    if (ext == row.ext) return row.type;
  // Any extension missing from the table, including an empty one from a trailing dot, falls back
  // to this generic binary type.
  return "application/octet-stream";
}

}  // namespace mime
