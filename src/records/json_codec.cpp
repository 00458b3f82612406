/*
 * Implements the compiled half of the codec layer: writing a parsed Value back to compact JSON,
 * building the reader messages, the boolean and string readers, and the integer helpers that the
 * templated integer codec calls with its type's limits and name. Readers return false and leave
 * their message in err, or in the cursor's error when reading from text. The cursor readers mostly
 * take a scalar into a Value and pass it to the Value reader, so both paths give the same
 * messages.
 */
#include "records/json_codec.h"

#include <charconv>
#include <cmath>

#include "records/text.h"

namespace json {

namespace {

// Non-finite numbers have no JSON form, so they are written as null. to_chars gives the shortest
// text that reads back to the same double. When that text has no '.', 'e' or 'E', ".0" is added so
// the number still looks like a fraction: 3.0 is written as "3.0", not "3".
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

// Recursive. Object members are written in their stored order, repeated keys included, so a parsed
// Value is written back member for member.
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
// Messages

namespace msg {

namespace {
// Echoed values longer than this are cut at a character boundary and end in "…".
constexpr std::size_t kEchoMax = 100;

// Keeps the first kEchoMax bytes, then steps back while the byte at the cut is a UTF-8
// continuation byte (10xxxxxx), so no character is split. Example: if a 3-byte character fills
// bytes 98–100, the cut moves to 98 and only 98 bytes are kept before the "…".
std::string clipped(std::string_view text) {
  if (text.size() <= kEchoMax) return std::string(text);
  std::size_t cut = kEchoMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}
}  // namespace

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
  // Reached only if the kind matches none of the cases above.
  return "value";
}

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
  // The name comes from the input, so it is clipped and its UTF-8 repaired before it is echoed.
  // The wording changes with the count: none, one, "a or b" for two, and "one of" a list for three
  // or more.
  std::string s = "unknown variant `" + text::repair_utf8(clipped(name)) + "`, ";
  if (count == 0) return s + "there are no variants";
  s += "expected ";
  if (count == 1) return s + "`" + std::string(values[0]) + "`";
  if (count == 2) return s + "`" + std::string(values[0]) + "` or `" + std::string(values[1]) + "`";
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
  // "struct X with 1 element" for one, "elements" for any other count, zero included.
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace msg

// ---------------------------------------------------------------------------------------------------------
// Primitive readers

bool Codec<bool>::read(const Value& in, bool& out, std::string& err) {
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

bool Codec<bool>::read(Cursor& in, bool& out) {
  Value v;
  // A wrong token becomes a Value first, so the type error reads exactly as it does from a parsed
  // Value.
  return in.scalar(v) && read(v, out, in.error);
}

bool Codec<std::string>::read(Cursor& in, std::string& out) {
  // Fast path: a string token is decoded straight into out. Any other token goes through scalar
  // and the Value reader, which gives the usual type error.
  if (in.peek() == Cursor::Token::String) {
    out.clear();
    return in.string(out);
  }
  Value v;
  return in.scalar(v) && read(v, out, in.error);
}

namespace detail {

void write_unsigned(std::string& out, std::uint64_t v) {
  // 24 bytes hold the longest 64-bit integer: 20 digits unsigned, or the sign and 19 digits of the
  // int64 minimum.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A negative number is an invalid value rather than an invalid type, as is a number above max.
// Example: 300 for u8 gives "invalid value: integer `300`, expected u8". A float or any other kind
// is a type error.
bool read_unsigned(const Value& in, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& err) {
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
  if (in.kind() == Value::Kind::Unsigned) {
    // max is never negative, so the cast is exact. Unsigned values can only break the upper bound,
    // and Negative ones only the lower bound. Example for i8: 200 fails here, and -129 fails
    // below.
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

}  // namespace detail
}  // namespace json
