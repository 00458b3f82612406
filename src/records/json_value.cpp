/*
 * Holds the JSON text layer: escaping strings for output, small Value accessors, and Cursor, a
 * pull parser over a byte range. Cursor keeps a position p_ between begin_ and end_ and a count of
 * open containers in depth_. Callers peek at the next token, then drive begin_array with next_item
 * or begin_object with next_member in loops, or read a string, scalar, whole value, or skip one. A
 * failing method sets error through fail or fail_plain and returns false. parse builds one Value
 * and then uses finish to require that only blanks remain.
 */
#include "records/json_value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "records/text.h"

namespace json {

namespace {

// Written by write_string in place of each invalid UTF-8 sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// A first pass counts bytes with the high bit set; with none, the text is returned as is and the
// escaping loop is skipped.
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
    // The lead byte gives the length: F0 to F4 four, E0 and above three, C2 to DF two, and C0, C1
    // and continuation bytes zero.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Without this, F5 to FF would fall into the three-byte branch above.
    if (c >= 0xF5) len = 0;
    // Bytes that do not start a complete valid sequence are copied one at a time, so the result
    // may still hold non-ASCII bytes.
    if (len == 0 || i + len > n || !text::valid_utf8(text.substr(i, len))) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::uint32_t u = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) u = (u << 6) | (p[i + k] & 0x3F);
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

// Quote, backslash and bytes below 0x20 are escaped, valid UTF-8 is copied unchanged, and each
// invalid sequence becomes one replacement character.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Reserves for the unescaped text and the two quotes; escapes still grow the string beyond this.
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
      if (const char* e = text::c_escape(static_cast<char>(c))) {
        out += e;
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // A zero length marks an invalid sequence; the index then moves on by the count utf8_sequence
    // stores in bad.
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
  // Both integer kinds are converted to double, so values above 2^53 may lose precision; any
  // non-number gives 0.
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

// Scans members in order and returns the first with the key, so with duplicate keys the earlier
// one wins; null for a non-object or a missing key.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Cursor: the parser

namespace {
// Checked by begin_array and begin_object against depth_, so opening a 129th nested container
// fails with a recursion-limit error.
constexpr int kMaxDepth = 128;

}  // namespace

Cursor::Cursor(std::string_view text)
    : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

// Lines count from 1 and columns count bytes since the last newline; the final increment makes the
// column name the byte at p_, so in "[1,x" with p_ at x the column is 4.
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

// Sets the message without a position.
bool Cursor::fail_plain(std::string message) {
  error = std::move(message);
  return false;
}

void Cursor::skip_blanks() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// Skips blanks, then classifies by the first byte alone and consumes nothing; the bytes are
// checked later by the method that reads them.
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
      // A minus sign or digit is a Number; anything else, such as '+' or '.', is Invalid.
      return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Token::Number : Token::Invalid;
  }
}

bool Cursor::finish() {
  skip_blanks();
  if (p_ != end_) return fail("trailing characters");
  return true;
}

// Matches the word byte by byte: "nul" at the end of input fails with EOF, "nulL" with expected
// ident.
bool Cursor::literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != static_cast<unsigned char>(c)) return fail("expected ident");
    ++p_;
  }
  return true;
}

// For '[' and '{' it yields an empty Array or Object and leaves the cursor at the bracket, so the
// caller can still consume the container.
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

// Recursion depth is bounded because each nested container passes through begin_array or
// begin_object and their kMaxDepth check.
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
      // Duplicate keys are kept in order; next_member clears the moved-from key before reading the
      // next one.
      members.emplace_back(std::move(key), std::move(item));
    }
    out = Value(std::move(members));
    return true;
  }
  return scalar(out);
}

// Consumes one value without building it; strings are still decoded into scratch_, so malformed
// escapes and UTF-8 fail here too.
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
  // depth_ counts open containers; next_item and next_member decrement it when they consume the
  // closing bracket.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++p_;
  return true;
}

// first must start true; more is set false once ']' is consumed, and between items a comma is
// required, so "[1,]" fails with trailing comma.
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

// Reads the key and the colon and leaves the cursor at the member's value, which the caller must
// read or skip before calling again.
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
    // This check keeps the key test below from reading past end_.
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

// Reads exactly four hex digits of either case, so "00e9" gives 0xE9.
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

// Copies runs of plain ASCII at once, validates each multibyte sequence against the whole input,
// and decodes escapes into UTF-8.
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
      // The whole input and an offset are passed, so the sequence check sees the bytes after p_ up
      // to end_.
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
        // Steps back so the error column names the byte after the backslash.
        --p_;
        return fail("invalid escape");
    }
  }
}

// Checks the grammar first: no leading zeros, and at least one digit after the point and after the
// exponent marker.
bool Cursor::number(Value& out) {
  const unsigned char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail("EOF while parsing a value");
  // "0" alone is accepted, but "01" is refused.
  if (*p_ == '0') {
    ++p_;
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
  // With no fraction or exponent, a non-negative number becomes an unsigned integer and a negative
  // one a signed 64-bit integer if it fits.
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
      // The bound allows a magnitude of 2^63; 0 - mag in unsigned arithmetic then converts to
      // -9223372036854775808.
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = Value(static_cast<std::int64_t>(0 - mag));
        return true;
      }
    }
    // Beyond 64 bits: a float, as any other number.
  }
  // Numbers reaching here, such as 18446744073709551616, are parsed as a double over the whole
  // text including the sign.
  double d = 0;
  auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
  // Out of range with a negative exponent is underflow, so 1e-400 becomes zero with the number's
  // sign; 1e400 fails.
  if (r.ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return fail("number out of range");
  }
  out = Value(d);
  return true;
}

// Reads one value, then requires that only blanks remain; on failure the cursor's message is moved
// into the result.
Parsed<Value> parse(std::string_view text) {
  Cursor c(text);
  Value v;
  if (!c.value(v) || !c.finish()) return Parsed<Value>::failure(std::move(c.error));
  return Parsed<Value>(std::move(v));
}

}  // namespace json
