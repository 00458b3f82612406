// JSON codecs: json::Codec<T> for the JSON primitives, integers of every width, lists, optionals and maps;
// the entry points json::write, write_to, read, read_value and to_value; and the reader messages whose texts
// the records' readers share ("missing field `x`", "invalid type: …"). Included through records/json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json_value.h"

namespace json {

// ---------------------------------------------------------------------------------------------------------
// Codec<T>: how one type is written and read. Specialised below for the JSON primitives, lists, optionals and
// maps, and (through JSON_CODEC) by the records' own headers.
//   static void write(std::string& out, const T& v);                       // appends compact JSON
//   static bool read(const Value& in, T& out, std::string& err);           // false + message on failure
//   static bool read(Cursor& in, T& out);                                  // the same from text; message
//                                                                          // in in.error
template <class T>
struct Codec;

template <class T>
void write_to(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
std::string write(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

template <class T>
Parsed<T> read_value(const Value& v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return Parsed<T>::failure(std::move(err));
  return Parsed<T>(std::move(out));
}

template <class T>
Parsed<T> read(std::string_view text) {
  Cursor c(text);
  T out{};
  if (!Codec<T>::read(c, out) || !c.finish()) return Parsed<T>::failure(std::move(c.error));
  return Parsed<T>(std::move(out));
}

// A record as a Value (for building larger values by hand).
template <class T>
Value to_value(const T& v) {
  auto parsed = parse(write(v));
  return parsed ? std::move(parsed).value() : Value();
}

// ---------------------------------------------------------------------------------------------------------
// Reader messages, for readers written by hand.
namespace msg {
// "null", "boolean `true`", "integer `5`", "floating point `4.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
// "invalid type: <unexpected>, expected <what>"
std::string invalid_type(const Value& v, std::string_view what);
// "invalid value: <unexpected>, expected <what>"
std::string invalid_value(const Value& v, std::string_view what);
// "invalid length N, expected <what>"
std::string invalid_length(std::size_t n, std::string_view what);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a` or `b`" for two)
std::string unknown_variant(std::string_view name, const std::string_view* values, std::size_t count);
// "struct X with N elements" / "with 1 element"
std::string struct_with(std::string_view name, std::size_t n);
}  // namespace msg

// ---------------------------------------------------------------------------------------------------------
// Primitive codecs.
template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool read(const Value& in, bool& out, std::string& err);
  static bool read(Cursor& in, bool& out);
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static bool read(const Value& in, std::string& out, std::string& err);
  static bool read(Cursor& in, std::string& out);
};

template <>
struct Codec<Value> {
  static void write(std::string& out, const Value& v);
  static bool read(const Value& in, Value& out, std::string&) {
    out = in;
    return true;
  }
  static bool read(Cursor& in, Value& out) { return in.value(out); }
};

namespace detail {
void write_unsigned(std::string& out, std::uint64_t v);
void write_signed(std::string& out, std::int64_t v);
bool read_unsigned(const Value& in, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& err);
bool read_signed(const Value& in, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out, std::string& err);

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  return "integer";
}
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>)
      detail::write_signed(out, v);
    else
      detail::write_unsigned(out, v);
  }
  static bool read(const Value& in, I& out, std::string& err) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v;
      if (!detail::read_signed(in, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::int_name<I>(), v, err))
        return false;
      out = static_cast<I>(v);
    } else {
      std::uint64_t v;
      if (!detail::read_unsigned(in, std::numeric_limits<I>::max(), detail::int_name<I>(), v, err))
        return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  static bool read(Cursor& in, I& out) {
    Value v;
    return in.scalar(v) && read(v, out, in.error);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(out, item);
    }
    out += ']';
  }
  static bool read(const Value& in, std::vector<T>& out, std::string& err) {
    if (!in.is_array()) {
      err = msg::invalid_type(in, "a sequence");
      return false;
    }
    std::vector<T> items;
    items.reserve(in.as_array().size());
    for (const auto& v : in.as_array()) {
      T item{};
      if (!Codec<T>::read(v, item, err)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }
  static bool read(Cursor& in, std::vector<T>& out) {
    if (in.peek() != Cursor::Token::Array) {
      Value v;
      return in.scalar(v) && in.fail_plain(msg::invalid_type(v, "a sequence"));
    }
    if (!in.begin_array()) return false;
    std::vector<T> items;
    bool first = true, more;
    for (;;) {
      if (!in.next_item(first, more)) return false;
      if (!more) break;
      T item{};
      if (!Codec<T>::read(in, item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }
};

// An optional value on its own (not as a record field): null when absent; null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out += "null";
  }
  static bool read(const Value& in, std::optional<T>& out, std::string& err) {
    if (in.is_null()) {
      out.reset();
      return true;
    }
    T v{};
    if (!Codec<T>::read(in, v, err)) return false;
    out = std::move(v);
    return true;
  }
  static bool read(Cursor& in, std::optional<T>& out) {
    if (in.peek() == Cursor::Token::Null) {
      out.reset();
      return in.skip();
    }
    T v{};
    if (!Codec<T>::read(in, v)) return false;
    out = std::move(v);
    return true;
  }
};

// A map with text keys: an object, keys in the map's (ascending byte) order. When reading, a repeated key
// keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, v);
    }
    out += '}';
  }
  static bool read(const Value& in, std::map<std::string, T>& out, std::string& err) {
    if (!in.is_object()) {
      err = msg::invalid_type(in, "a map");
      return false;
    }
    std::map<std::string, T> m;
    for (const auto& [k, v] : in.as_object()) {
      T item{};
      if (!Codec<T>::read(v, item, err)) return false;
      m.insert_or_assign(k, std::move(item));
    }
    out = std::move(m);
    return true;
  }
  static bool read(Cursor& in, std::map<std::string, T>& out) {
    if (in.peek() != Cursor::Token::Object) {
      Value v;
      return in.scalar(v) && in.fail_plain(msg::invalid_type(v, "a map"));
    }
    if (!in.begin_object()) return false;
    std::map<std::string, T> m;
    bool first = true, more;
    std::string key;
    for (;;) {
      if (!in.next_member(first, more, key)) return false;
      if (!more) break;
      T item{};
      if (!Codec<T>::read(in, item)) return false;
      m.insert_or_assign(key, std::move(item));
    }
    out = std::move(m);
    return true;
  }
};

}  // namespace json
