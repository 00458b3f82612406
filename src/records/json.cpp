/*
 * Implements the JSON layer: escaping for output, the Value tree and its writer, a hand-written
 * parser (Cursor), the error texts of the readers, and the readers for bool, string, integers and
 * enums. Cursor is used two ways: value builds a whole Value tree, while begin_array/next_item and
 * begin_object/next_member let typed readers walk the text directly. Both paths keep depth_ in
 * step, raising it on '[' or '{' and lowering it on the closing bracket. Failures set
 * Cursor::error and return false instead of throwing; parse turns that into a failed Parsed.
 */
#include "records/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "records/text.h"

namespace json {

// ---------------------------------------------------------------------------------------------------------
// UTF-8

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string ascii(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t high = 0;
  for (unsigned char c : text) high += c >= 0x80;
  std::string out;
  if (high == 0) {
    out.assign(text);
    return out;
  }
  // at most 6 bytes for each byte of a two-byte sequence; 12 for the 4 bytes of a surrogate pair
  out.reserve(text.size() + high * 5);
  auto unit = [&out](std::uint32_t u) {
    const char e[6] = {'\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
                       kHex[u & 15]};
    out.append(e, 6);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Sequence length from the lead byte: 0xC2..0xDF two, 0xE0..0xEF three, 0xF0..0xF4 four;
    // 0x80..0xC1 give 0.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Bytes 0xF5 and up would match the three-byte branch above, so they are reset to 0 here.
    if (c >= 0xF5) len = 0;
    if (len == 0 || i + len > n || !text::valid_utf8(text.substr(i, len))) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::uint32_t u = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) u = (u << 6) | (p[i + k] & 0x3F);
    // Above U+FFFF a surrogate pair: U+1F600 leaves 0xF600, giving 0xD800+0x3D = 0xD83D and
    // 0xDC00+0x200 = 0xDE00.
    if (u >= 0x10000) {
      u -= 0x10000;
      unit(0xD800 + (u >> 10));
      unit(0xDC00 + (u & 0x3FF));
    } else {
      unit(u);
    }
    i += len;
  }
  return out;
}

// Writes s as a quoted JSON string: quote, backslash and bytes below 0x20 are escaped, valid UTF-8
// stays raw, and each invalid sequence becomes kReplacement while `bad` bytes, as reported by
// text::utf8_sequence, are skipped.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Reserves for the common case of no escapes plus the two quotes.
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t i = 0, bad;
  while (i < n) {
    // Copy the run of bytes that need no attention at once.
    std::size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const std::size_t len = text::utf8_sequence(s, i, bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

// ---------------------------------------------------------------------------------------------------------
// Value

double Value::number() const {
  // Integers convert to double, so very large ones lose precision; non-numbers give 0.
  switch (kind()) {
    case Kind::Unsigned:
      return static_cast<double>(as_unsigned());
    case Kind::Negative:
      return static_cast<double>(as_negative());
    case Kind::Float:
      return as_float();
    default:
      return 0;
  }
}

// Linear scan in stored order; when a key repeats, the first member is returned.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

namespace {

void write_double(std::string& out, double d) {
  // NaN and infinities have no JSON form and are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Keeps the float a float on re-reading: 3.0 prints "3" from to_chars and becomes "3.0", since
  // the parser reads a number without '.' or exponent as an integer.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

// Compact output without spaces; object members in stored order, keys escaped by write_string.
void Codec<Value>::write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Unsigned:
      detail::write_unsigned(out, v.as_unsigned());
      break;
    case Value::Kind::Negative:
      detail::write_signed(out, v.as_negative());
      break;
    case Value::Kind::Float:
      write_double(out, v.as_float());
      break;
    case Value::Kind::String:
      write_string(out, v.as_string());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write(out, item);
      }
      out += '}';
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Cursor: the parser

namespace {
// Bounds nesting so the recursive value and skip cannot exhaust the stack: the 129th open bracket
// fails.
constexpr int kMaxDepth = 128;

}  // namespace

Cursor::Cursor(std::string_view text)
    : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

// Finds the position by rescanning from begin_ to p_, counting '\n'. The column is 1-based for the
// byte at p_: a failure at the third byte of a line reports column 3; at end of input it is the
// last line's length.
bool Cursor::fail(std::string_view what) {
  std::size_t line = 1, column = 0;
  for (const unsigned char* q = begin_; q < p_ && q < end_; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (p_ < end_) ++column;
  error = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return false;
}

bool Cursor::fail_plain(std::string message) {
  error = std::move(message);
  return false;
}

// Only space, tab, LF and CR, the four JSON blanks.
void Cursor::skip_blanks() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// Classifies by the first byte only and consumes nothing but blanks; "nul" is still Null here and
// literal reports the error later.
Cursor::Token Cursor::peek() {
  skip_blanks();
  if (p_ == end_) return Token::End;
  switch (*p_) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Token::Number : Token::Invalid;
  }
}

// Only blanks may follow the top-level value.
bool Cursor::finish() {
  skip_blanks();
  if (p_ != end_) return fail("trailing characters");
  return true;
}

// Byte by byte: "tru" at end fails as EOF, "trux" as expected ident.
bool Cursor::literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != static_cast<unsigned char>(c)) return fail("expected ident");
    ++p_;
  }
  return true;
}

// For '[' and '{' only an empty Value of that kind is produced and the bracket is left unread;
// value and skip handle those before calling this, and the Cursor readers below rely on it to
// report a type error.
bool Cursor::scalar(Value& out) {
  switch (peek()) {
    case Token::End:
      return fail("EOF while parsing a value");
    case Token::Invalid:
      return fail("expected value");
    case Token::Null:
      if (!literal("null")) return false;
      out = Value();
      return true;
    case Token::Bool:
      if (*p_ == 't') {
        if (!literal("true")) return false;
        out = Value(true);
      } else {
        if (!literal("false")) return false;
        out = Value(false);
      }
      return true;
    case Token::String: {
      std::string s;
      if (!string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case Token::Number:
      return number(out);
    case Token::Array:
      out = Value(Value::Array{});
      return true;  // not consumed
    case Token::Object:
      out = Value(Value::Object{});
      return true;  // not consumed
  }
  return false;
}

// Recursive through nested items; depth is bounded by begin_array and begin_object.
bool Cursor::value(Value& out) {
  const Token t = peek();
  if (t == Token::Array) {
    if (!begin_array()) return false;
    Value::Array items;
    bool first = true, more;
    for (;;) {
      if (!next_item(first, more)) return false;
      if (!more) break;
      Value item;
      if (!value(item)) return false;
      items.push_back(std::move(item));
    }
    out = Value(std::move(items));
    return true;
  }
  if (t == Token::Object) {
    if (!begin_object()) return false;
    Value::Object members;
    bool first = true, more;
    std::string key;
    for (;;) {
      if (!next_member(first, more, key)) return false;
      if (!more) break;
      Value item;
      if (!value(item)) return false;
      // Moving the key is fine because next_member clears it before reading the next one.
      members.emplace_back(std::move(key), std::move(item));
    }
    out = Value(std::move(members));
    return true;
  }
  return scalar(out);
}

// Walks a value without building it; strings are still decoded into scratch_ so escape and UTF-8
// errors are reported just as when reading.
bool Cursor::skip() {
  const Token t = peek();
  if (t == Token::Array) {
    if (!begin_array()) return false;
    bool first = true, more;
    for (;;) {
      if (!next_item(first, more)) return false;
      if (!more) return true;
      if (!skip()) return false;
    }
  }
  if (t == Token::Object) {
    if (!begin_object()) return false;
    bool first = true, more;
    std::string key;
    for (;;) {
      if (!next_member(first, more, key)) return false;
      if (!more) return true;
      if (!skip()) return false;
    }
  }
  if (t == Token::String) {
    scratch_.clear();
    return string(scratch_);
  }
  Value ignored;
  return scalar(ignored);
}

bool Cursor::begin_array() {
  skip_blanks();
  if (p_ == end_ || *p_ != '[') return fail("expected `[`");
  // Each open raises depth_; next_item lowers it again when it consumes ']'.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++p_;
  return true;
}

// Called with first set to true before each item: it either consumes ']' and clears more, or
// leaves p_ at the next item. "[1,]" fails as trailing comma; "[,1]" passes here and fails at the
// value.
bool Cursor::next_item(bool& first, bool& more) {
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return fail("expected `,` or `]`");
    ++p_;
    skip_blanks();
    if (p_ < end_ && *p_ == ']') return fail("trailing comma");
  }
  first = false;
  more = true;
  return true;
}

bool Cursor::begin_object() {
  skip_blanks();
  if (p_ == end_ || *p_ != '{') return fail("expected `{`");
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++p_;
  return true;
}

// Reads the separator, the key and ':' so the caller parses only the value next; a non-string key
// as in {1:2} fails.
bool Cursor::next_member(bool& first, bool& more, std::string& key) {
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return fail("expected `,` or `}`");
    ++p_;
    skip_blanks();
    if (p_ < end_ && *p_ == '}') return fail("trailing comma");
    if (p_ == end_) return fail("EOF while parsing an object");
  }
  first = false;
  if (*p_ != '"') return fail("key must be a string");
  key.clear();
  if (!string(key)) return false;
  skip_blanks();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ != ':') return fail("expected `:`");
  ++p_;
  more = true;
  return true;
}

// Exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
bool Cursor::hex4(unsigned& cp) {
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (p_ == end_) return fail("EOF while parsing a string");
    const unsigned char c = *p_;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fail("invalid escape");
    cp = cp * 16 + d;
    ++p_;
  }
  return true;
}

// Appends to s, so callers clear it first. ASCII runs are copied at once; raw bytes below 0x20 are
// rejected, and a non-ASCII sequence is checked in place against the whole input and fails when
// invalid, unlike write_string, which replaces it.
bool Cursor::string(std::string& s) {
  skip_blanks();
  if (p_ == end_ || *p_ != '"') return fail("expected string");
  ++p_;
  for (;;) {
    const unsigned char* run = p_;
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return fail("EOF while parsing a string");
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t bad;
      const std::size_t len = text::utf8_sequence(
          std::string_view(reinterpret_cast<const char*>(begin_), static_cast<std::size_t>(end_ - begin_)),
          static_cast<std::size_t>(p_ - begin_), bad);
      if (len == 0) return fail("invalid unicode code point");
      s.append(reinterpret_cast<const char*>(p_), len);
      p_ += len;
      continue;
    }
    // A backslash.
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    switch (*p_++) {
      case '"':
        s += '"';
        break;
      case '\\':
        s += '\\';
        break;
      case '/':
        s += '/';
        break;
      case 'b':
        s += '\b';
        break;
      case 'f':
        s += '\f';
        break;
      case 'n':
        s += '\n';
        break;
      case 'r':
        s += '\r';
        break;
      case 't':
        s += '\t';
        break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return fail("lone leading surrogate in hex escape");
          p_ += 2;
          unsigned lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(s, cp);
        break;
      }
      default:
        // Steps back so the reported column points at the unknown escape letter.
        --p_;
        return fail("invalid escape");
    }
  }
}

// Checks the grammar first (no leading zero before a digit, a digit after '.' and in the
// exponent), then converts: plain integers that fit 64 bits become Unsigned or Negative,
// everything else a double.
bool Cursor::number(Value& out) {
  const unsigned char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ == '0') {
    ++p_;
    // "0" is accepted, "01" is not.
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return fail("invalid number");
  }
  const unsigned char* int_end = p_;
  bool is_float = false;
  bool negative_exponent = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      negative_exponent = *p_ == '-';
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float) {
    const char* digits = reinterpret_cast<const char*>(start + (negative ? 1 : 0));
    std::uint64_t mag = 0;
    auto r = std::from_chars(digits, reinterpret_cast<const char*>(int_end), mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        out = Value(mag);
        return true;
      }
      if (mag == 0) {
        out = Value(-0.0);  // "-0" is not an integer
        return true;
      }
      // Magnitudes up to 2^63 fit: "-9223372036854775808" gives the int64 minimum, since the
      // unsigned subtraction wraps and converting back yields minus the magnitude.
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = Value(static_cast<std::int64_t>(0 - mag));
        return true;
      }
    }
    // Beyond 64 bits: a float, as any other number.
  }
  double d = 0;
  auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
  // Underflow with a negative exponent, as in 1e-400, becomes a zero with the number's sign;
  // overflow such as 1e400 fails.
  if (r.ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail("number out of range");
  }
  out = Value(d);
  return true;
}

// The whole text must be one value followed only by blanks.
Parsed<Value> parse(std::string_view text) {
  Cursor c(text);
  Value v;
  if (!c.value(v) || !c.finish()) return Parsed<Value>::failure(std::move(c.error));
  return Parsed<Value>(std::move(v));
}

// ---------------------------------------------------------------------------------------------------------
// Messages

namespace msg {

namespace {
// Echoed values longer than this are cut at a character boundary and end in "…".
constexpr std::size_t kEchoMax = 100;

// Cuts at 100 bytes and backs off over continuation bytes so no UTF-8 sequence is split: when byte
// 100 continues a character that began at 99, the cut is 99.
std::string clipped(std::string_view text) {
  if (text.size() <= kEchoMax) return std::string(text);
  std::size_t cut = kEchoMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}
}  // namespace

// Names a rejected value for messages; arrays and objects only by kind, strings quoted and
// clipped.
std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Kind::Negative:
      return "integer `" + std::to_string(v.as_negative()) + "`";
    case Value::Kind::Float: {
      std::string s;
      write_double(s, v.as_float());
      return "floating point `" + s + "`";
    }
    case Value::Kind::String: {
      // A long value is cut: a message repeats what it rejects only as far as a reader needs.
      std::string s = "string ";
      write_string(s, clipped(v.as_string()));
      return s;
    }
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// Example: 5 where a string was due gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Value& v, std::string_view what) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(what);
}

std::string invalid_value(const Value& v, std::string_view what) {
  return "invalid value: " + unexpected(v) + ", expected " + std::string(what);
}

std::string invalid_length(std::size_t n, std::string_view what) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(what);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant(std::string_view name, const std::string_view* values, std::size_t count) {
  // The name may come from input, so it is clipped and its UTF-8 repaired before it is echoed.
  std::string s = "unknown variant `" + text::repair_utf8(clipped(name)) + "`, ";
  if (count == 0) return s + "there are no variants";
  s += "expected ";
  if (count == 1) return s + "`" + std::string(values[0]) + "`";
  if (count == 2) return s + "`" + std::string(values[0]) + "` or `" + std::string(values[1]) + "`";
  // With three or more values: "expected one of `a`, `b`, `c`".
  s += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ", ";
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal joined to a string.
    s += '`';
    s += values[i];
    s += '`';
  }
  return s;
}

std::string struct_with(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace msg

// ---------------------------------------------------------------------------------------------------------
// Primitive readers

bool Codec<bool>::read(const Value& in, bool& out, std::string& err) {
  // Only true and false; 1 or "true" are type errors.
  if (!in.is_bool()) {
    err = msg::invalid_type(in, "a boolean");
    return false;
  }
  out = in.as_bool();
  return true;
}

bool Codec<std::string>::read(const Value& in, std::string& out, std::string& err) {
  if (!in.is_string()) {
    err = msg::invalid_type(in, "a string");
    return false;
  }
  out = in.as_string();
  return true;
}

// Through scalar, so an array or object arrives as an empty Value and fails here as invalid type.
bool Codec<bool>::read(Cursor& in, bool& out) {
  Value v;
  return in.scalar(v) && read(v, out, in.error);
}

bool Codec<std::string>::read(Cursor& in, std::string& out) {
  // A string is decoded straight into out without an intermediate Value.
  if (in.peek() == Cursor::Token::String) {
    out.clear();
    return in.string(out);
  }
  Value v;
  return in.scalar(v) && read(v, out, in.error);
}

namespace detail {

void write_unsigned(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64 and, in write_signed, the 19 digits and sign
  // of the int64 minimum.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool read_unsigned(const Value& in, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& err) {
  // A negative integer is a wrong value, not a wrong type; a float such as 1.0 is a wrong type.
  // With max 255, 300 fails as invalid value.
  if (in.kind() == Value::Kind::Unsigned) {
    if (in.as_unsigned() <= max) {
      out = in.as_unsigned();
      return true;
    }
    err = msg::invalid_value(in, name);
  } else if (in.kind() == Value::Kind::Negative) {
    err = msg::invalid_value(in, name);
  } else {
    err = msg::invalid_type(in, name);
  }
  return false;
}

bool read_signed(const Value& in, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out, std::string& err) {
  // An unsigned input is range-checked only against max, a negative one only against min.
  if (in.kind() == Value::Kind::Unsigned) {
    if (in.as_unsigned() <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(in.as_unsigned());
      return true;
    }
    err = msg::invalid_value(in, name);
  } else if (in.kind() == Value::Kind::Negative) {
    if (in.as_negative() >= min) {
      out = in.as_negative();
      return true;
    }
    err = msg::invalid_value(in, name);
  } else {
    err = msg::invalid_type(in, name);
  }
  return false;
}

void write_enum(std::string& out, std::size_t ordinal, const std::string_view* values, std::size_t count) {
  // An ordinal outside the table cannot come from the enumeration itself; write the first value rather
  // than fail.
  write_string(out, values[ordinal < count ? ordinal : 0]);
}

// Accepts either "name" or a one-key map {"name":null}: {"auth":1} fails as needing a unit
// variant, and a map with two keys fails before any lookup.
bool read_enum(const Value& in, std::string_view name, const std::string_view* values, std::size_t count,
               std::size_t& ordinal, std::string& err) {
  auto lookup = [&](const std::string& s) {
    for (std::size_t i = 0; i < count; ++i) {
      if (values[i] == s) {
        ordinal = i;
        return true;
      }
    }
    err = msg::unknown_variant(s, values, count);
    return false;
  };
  if (in.is_string()) return lookup(in.as_string());
  if (in.is_object()) {
    const auto& members = in.as_object();
    if (members.size() != 1) {
      err = msg::invalid_value(in, "map with a single key");
      return false;
    }
    // The key is looked up first, so an unknown name is reported before the value is checked.
    if (!lookup(members[0].first)) return false;
    if (!members[0].second.is_null()) {
      err = msg::invalid_type(members[0].second, "unit variant");
      return false;
    }
    return true;
  }
  err = msg::invalid_type(in, "enum " + std::string(name));
  return false;
}

}  // namespace detail
}  // namespace json
