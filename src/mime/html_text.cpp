// HTML to plain text and plain text as HTML.
#include <algorithm>
#include <cstdint>
#include <string>

#include "mime/mime.h"
#include "records/text.h"

namespace mime {

namespace {}  // namespace

std::string text_to_html(std::string_view text) {
  // The pre element with pre-wrap keeps the text's line breaks and spacing while long lines still
  // wrap; font:inherit keeps the surrounding font.
  std::string out = "<pre style=\"white-space:pre-wrap;font:inherit\">";
  out.reserve(text.size() + 64);
  // Only &, < and > are escaped; every other byte, UTF-8 included, is copied unchanged.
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

// One named character reference: its name without '&' and ';', and the code point it gives.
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
  // The ';' is looked for only in the kEntityMax bytes after '&': for "&amp;" it is 3 bytes in, so
  // semi is i + 4, body is "amp" and 5 bytes are consumed.
  const std::size_t ahead = h.substr(i + 1, kEntityMax).find(';');
  // No ';' close enough means no reference; the caller then writes the '&' as text.
  if (ahead == std::string_view::npos) return 0;
  const std::size_t semi = i + 1 + ahead;
  const std::string_view body = h.substr(i + 1, semi - i - 1);
  // A numeric reference is "#" and decimal digits, or "#x"/"#X" and hex digits: "&#65;" and
  // "&#x41;" both give 'A'.
  if (body.size() >= 2 && body[0] == '#') {
    std::uint32_t cp = 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // One to 8 digits are read; none, as in "&#x;", or more than 8 is no reference.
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
      // Above U+10FFFF the value is held at 0x110000, so later digits cannot overflow 32 bits:
      // 0x110000 * 16 + 15 still fits, and it is clamped again.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    text::append_utf8(out, cp == 0 ? 0xFFFD : cp);  // a NUL reference shows as U+FFFD
    return semi - i + 1;
  }
  // Names match exactly and case-sensitively, so "&AMP;" or "&ampx;" is no reference.
  for (const auto& e : kEntities) {
    if (body == e.name) {
      if (e.cp != 0xAD) text::append_utf8(out, e.cp);  // a soft hyphen shows nothing
      return semi - i + 1;
    }
  }
  return 0;
}

// Whether h starts at i with lower_word, ignoring ASCII case; lower_word must already be lower
// case. False when fewer bytes remain than the word has.
bool ieq_prefix(std::string_view h, std::size_t i, std::string_view lower_word) {
  if (h.size() - i < lower_word.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k)
    if (text::ascii_lower(h[i + k]) != lower_word[k]) return false;
  return true;
}

// Elements whose contents are never shown.
bool hidden_element(std::string_view n) {
  return n == "script" || n == "style" || n == "head" || n == "title" || n == "template" || n == "noscript";
}

// Block elements set apart by an empty line (two line feeds), at their start and end tags alike.
bool paragraph_element(std::string_view n) {
  return n == "p" || n == "h1" || n == "h2" || n == "h3" || n == "h4" || n == "h5" || n == "h6" ||
         n == "blockquote" || n == "table" || n == "ul" || n == "ol" || n == "dl" || n == "pre" || n == "hr";
}

// Block elements that only start a new line (one line feed), at their start and end tags alike.
bool line_element(std::string_view n) {
  return n == "div" || n == "tr" || n == "li" || n == "dt" || n == "dd" || n == "section" || n == "article" ||
         n == "header" || n == "footer" || n == "nav" || n == "aside" || n == "form" || n == "fieldset" ||
         n == "address" || n == "figure" || n == "figcaption" || n == "center" || n == "main" ||
         n == "caption" || n == "tbody" || n == "thead" || n == "tfoot";
}

// Writes the text; knows how many line feeds end it so far without looking back over them.
class TextWriter {
 public:
  // Outside pre, a run of white space becomes one pending space that is written only before the
  // next visible character and never at a line start, so no space ends a line.
  void text(std::string_view s, bool pre) {
    for (char c : s) {
      if (!pre && text::ascii_space(c)) {
        space_ = !at_line_start();
        continue;
      }
      if (space_) put(' ');
      space_ = false;
      put(c);
    }
  }
  // Ends the line so that at least n line feeds close the output, counting those already there:
  // after "a\n", breaks(2) adds one. While the output is empty nothing is written, so it never
  // starts with blank lines; a pending space is dropped.
  void breaks(std::size_t n) {
    space_ = false;
    if (out_.empty()) return;
    while (newlines_ < n) put('\n');
  }
  // A table cell after another on the same line is set apart by a tab.
  void cell() {
    space_ = false;
    // At a line start, that is for a row's first cell, nothing is written, so rows do not begin
    // with a tab.
    if (!at_line_start()) put('\t');
  }
  std::string finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    return std::move(out_);
  }

 private:
  void put(char c) {
    out_ += c;
    // Any other character resets the count, so at_line_start and breaks learn the trailing line
    // feeds in constant time.
    newlines_ = c == '\n' ? newlines_ + 1 : 0;
  }
  bool at_line_start() const { return out_.empty() || newlines_ > 0; }
  std::string out_;
  std::size_t newlines_ = 0;  // line feeds at the end of out_
  // A collapsed white-space run waiting for the next visible character.
  bool space_ = false;
};

}  // namespace

std::string html_to_text(std::string_view h) {
  TextWriter w;
  // How many pre elements are open; white space is kept while it is above 0.
  int pre = 0;
  std::size_t i = 0;
  const std::size_t n = h.size();
  std::string decoded;
  while (i < n) {
    const char c = h[i];
    if (c == '&') {
      decoded.clear();
      if (const std::size_t used = entity(h, i, decoded)) {
        // Decoded text is written as preformatted, so white space that a reference produces, such
        // as &#32;, is kept even outside pre.
        w.text(decoded, true);
        i += used;
      } else {
        w.text("&", pre > 0);
        ++i;
      }
      continue;
    }
    if (c != '<') {
      // A run of plain text is passed on whole, up to the next '<' or '&', so each byte is looked
      // at once.
      const std::size_t next = h.find_first_of("<&", i);
      const std::size_t end = next == std::string_view::npos ? n : next;
      w.text(h.substr(i, end - i), pre > 0);
      i = end;
      continue;
    }
    // A comment, a declaration or a processing instruction.
    if (h.compare(i, 4, "<!--") == 0) {
      const std::size_t end = h.find("-->", i + 4);
      // An unclosed comment hides the rest of the input.
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    // Declarations such as "<!DOCTYPE html>" and "<?xml ...?>" are skipped up to their first '>'.
    if (i + 1 < n && (h[i + 1] == '!' || h[i + 1] == '?')) {
      const std::size_t end = h.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    std::size_t j = i + 1;
    const bool closing = j < n && h[j] == '/';
    if (closing) ++j;
    std::string name;
    // A tag name must start with an ASCII letter and runs over letters and digits, lower-cased:
    // "<H1 class=x>" gives "h1".
    const bool letter = j < n && ((h[j] >= 'a' && h[j] <= 'z') || (h[j] >= 'A' && h[j] <= 'Z'));
    while (letter && j < n &&
           ((h[j] >= 'a' && h[j] <= 'z') || (h[j] >= 'A' && h[j] <= 'Z') || (h[j] >= '0' && h[j] <= '9')))
      name += text::ascii_lower(h[j++]);
    if (name.empty()) {  // a lone '<' is text
      // Only the '<' is consumed; what follows, such as the "3" of "<3" or the "/" of "</ ", is
      // read again as text.
      w.text("<", pre > 0);
      ++i;
      continue;
    }
    // The end of the tag, quoted attribute values skipped.
    char quote = 0;
    // A '>' inside a quoted attribute value, as in <a title="x>y">, does not end the tag.
    while (j < n && (quote || h[j] != '>')) {
      if (quote) {
        if (h[j] == quote) quote = 0;
      } else if (h[j] == '"' || h[j] == '\'') {
        quote = h[j];
      }
      ++j;
    }
    // "<script/>" counts as self-closing, so its element is not skipped as hidden.
    const bool self_closing = j > 0 && j < n && h[j - 1] == '/';
    // An unclosed tag swallows the rest of the input.
    i = j < n ? j + 1 : n;
    if (!closing && !self_closing && hidden_element(name)) {
      // Skip to the matching end tag.
      std::size_t k = i;
      // The end tag is matched by its prefix "</name" without regard to case, so "</SCRIPT >" is
      // found; after any other "</" the search resumes two bytes on, so the skip stays linear.
      const std::string end_tag = "</" + name;
      for (;;) {
        k = h.find("</", k);
        // Without its end tag, a hidden element hides everything after it.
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
    if (name == "br") {
      // A br is written as a kept line feed rather than through breaks, so consecutive brs give
      // blank lines.
      w.text("\n", true);
    } else if (name == "pre") {
      // The start and end tags of pre both set off a paragraph; an end tag without a start leaves
      // the depth at 0.
      pre = closing ? std::max(0, pre - 1) : pre + 1;
      w.breaks(2);
    } else if (paragraph_element(name)) {
      w.breaks(2);
    } else if (line_element(name)) {
      w.breaks(1);
      // Each list item's start tag begins its line with a "- " bullet.
      if (name == "li" && !closing) w.text("- ", true);
    } else if (name == "td" || name == "th") {
      // Only the start tag of a cell writes a tab; any tag not named above, such as span or b, is
      // dropped without adding a space, so "a<b>c</b>" gives "ac".
      if (!closing) w.cell();
    }
  }
  return w.finish();
}

}  // namespace mime
