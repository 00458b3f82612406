// The strict JSON layer: a small value type, a strict parser, a compact writer that never fails, and the
// reading and writing of records through one declarative field table per record.
//
// Using it (records live in model.h and cache.h; each has a json::Codec):
//
//   std::string text = json::write(folder);  // compact, keys in field order, absent optionals left out
//   json::write_to(buffer, folder);           // the same, appended to a buffer
//
//   // From JSON text (a data file), straight through a json::Cursor without building a Value:
//   json::Parsed<model::Folder> f = json::read<model::Folder>(text);
//   if (!f) log(f.error());  // e.g. "missing field `path`"
//
//   // From an already parsed value (a command argument):
//   json::Parsed<json::Value> args = json::parse(text);  // a strict parse of any JSON text
//   const json::Value* arg = args->find("message");     // first member with that key, or nullptr
//   json::Parsed<model::MessageRef> r = json::read_value<model::MessageRef>(*arg);
//
//   // Lists, maps and optionals work the same:
//   json::read<std::vector<model::Folder>>(text);
//   json::write(std::map<std::string, model::Contact>{});
//   json::read_value<std::optional<model::ListOptions>>(v);  // null reads as absent
//
// For any syntactically valid text, read<T>(text) and read_value<T>(parse(text)) give the same record or the
// same message.
//
// Reading rules (the same from text and from a Value): keys are compared exactly; keys a record does not name
// are skipped; a key given twice fails with "duplicate field `x`"; a missing required key fails with
// "missing field `x`" (the first one in field order); a value of the wrong JSON type fails with
// "invalid type: <what was found>, expected <what was wanted>"; an integer out of its type's range (negative
// for an unsigned field) fails with "invalid value: integer `-1`, expected u32"; a fraction is never an
// integer. Every record also reads from a JSON array of its field values in field order; too few give
// "invalid length N, expected struct X with M elements", too many "invalid length N, expected fewer elements
// in array". Enumerations read from their exact string ("unknown variant `x`, expected ..." otherwise) or
// from an object {"value":null}. The first failure ends reading; no partial record is returned.
//
// The parser accepts RFC 8259 JSON only (no comments, no trailing commas, no byte order mark), strings must
// be valid UTF-8 without lone surrogates, nesting is limited to 128 levels, object members keep their order
// and repeats (so a record reader can see a repeated key). Syntax errors read like "expected value at line 1
// column 3".
//
// Writing never fails: texts are escaped where JSON demands it (\" \\ \b \t \n \f \r, other controls as
// \u00xx) and every invalid UTF-8 byte sequence is replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/expected.h"

namespace json {

// ---------------------------------------------------------------------------------------------------------
// Value: one parsed JSON value. Numbers keep their JSON kind apart: a non-negative integer is Unsigned, a
// negative integer Negative, anything with a fraction or exponent (or out of 64-bit range, or -0) Float.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // in document order; a repeated key stays repeated

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0)
        v_ = static_cast<std::int64_t>(i);
      else
        v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Negative; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double (for display); 0 for other kinds.
  double number() const;
  // The first member with this key when this is an object; nullptr otherwise or when there is none.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// ---------------------------------------------------------------------------------------------------------
// Parsed<T>: a value read from JSON, or the reader's message (`Parsed<T>::failure(message)`).
template <class T>
using Parsed = error::Expected<T, std::string>;

// ---------------------------------------------------------------------------------------------------------
// Cursor: a strict pull parser over JSON text. Records read straight from text through it, without building
// a Value first. Syntax errors carry their position ("expected value at line 1 column 3"); reader messages
// set with fail_plain() do not.
class Cursor {
 public:
  enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

  explicit Cursor(std::string_view text);

  // The kind of the next value, after blanks; consumes nothing.
  Token peek();
  // Reads any value.
  bool value(Value& out);
  // Reads a null, boolean, number or string. For an array or object it consumes nothing and gives an empty
  // array or object (enough to describe what was found in a type error).
  bool scalar(Value& out);
  // Reads and checks a value, keeping nothing.
  bool skip();
  // Reads a string (appending to out).
  bool string(std::string& out);
  // Arrays: begin_array(), then next_item() before each element until `more` is false. `first` starts true.
  bool begin_array();
  bool next_item(bool& first, bool& more);
  // Objects: begin_object(), then next_member() (which reads the key and the colon) before each value.
  bool begin_object();
  bool next_member(bool& first, bool& more, std::string& key);
  // Only blanks remain.
  bool finish();

  bool fail(std::string_view syntax_error);  // sets error with the position; returns false
  bool fail_plain(std::string message);      // sets error as given; returns false

  std::string error;

 private:
  void skip_blanks();
  bool literal(std::string_view word);
  bool hex4(unsigned& cp);
  bool number(Value& out);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_ = 0;
  std::string scratch_;
};

// ---------------------------------------------------------------------------------------------------------
// Codec<T>: how one type is written and read. Specialised below for the JSON primitives, lists, optionals and
// maps, and (through JSON_CODEC) by the records' own headers.
//   static void write(std::string& out, const T& v);                       // appends compact JSON
//   static bool read(const Value& in, T& out, std::string& err);           // false + message on failure
//   static bool read(Cursor& in, T& out);                                  // the same from text; message
//                                                                          // in in.error
template <class T>
struct Codec;

// Strict parse of a whole JSON text (blanks around the value allowed, nothing else).
Parsed<Value> parse(std::string_view text);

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
// Writing helpers, for code that writes JSON by hand.

// Appends s as a JSON string: quoted, escaped, invalid UTF-8 replaced by U+FFFD.
void write_string(std::string& out, std::string_view s);
// The same JSON text in ASCII only: every character above U+007F (inside its strings, the only place JSON
// allows one) written as a \u escape, as a surrogate pair above U+FFFF. Reads back to the same value. Bytes
// that are not valid UTF-8 are kept as they are.
std::string ascii(std::string_view text);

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

// ---------------------------------------------------------------------------------------------------------
// Field tables. A record's codec is written in its .cpp as
//
//   template <> struct json::Table<model::MessageRef> {
//     static constexpr std::string_view name = "MessageRef";
//     static constexpr auto fields = std::tuple{
//         json::field("accountId", &model::MessageRef::account_id),
//         json::field("folder", &model::MessageRef::folder),
//         json::field("uid", &model::MessageRef::uid)};
//   };
//   JSON_RECORD_CODEC(model::MessageRef)
//
// with the codec declared in the header by JSON_CODEC(model::MessageRef).
enum class Presence : std::uint8_t {
  Required,   // must be given; in the array form it needs its element
  Defaulted,  // a missing key keeps the record's initial value; null is refused; may end an array early
  Optional,   // std::optional member: missing or null is absent; written only when present;
              // in the array form it needs its element (null when absent)
  OptionalDefaulted  // like Optional, but may also be left off the end of the array form
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence p = Presence::Required) {
  return Field<T, M>{key, member, p};
}

template <class T>
struct Table;

// Enumerations: EnumTable<E>::name and ::values (JSON values in ordinal order; the enum's values are 0..n-1).
template <class E>
struct EnumTable;

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class T, class M>
void write_field(std::string& out, bool& first, const T& rec, const Field<T, M>& f) {
  const M& v = rec.*(f.member);
  if constexpr (is_optional<M>::value) {
    if (!v) return;
  }
  if (!first) out += ',';
  first = false;
  write_string(out, f.key);
  out += ':';
  if constexpr (is_optional<M>::value)
    Codec<typename M::value_type>::write(out, *v);
  else
    Codec<M>::write(out, v);
}

template <class T, class M>
bool read_field(const Value& in, T& rec, const Field<T, M>& f, std::string& err) {
  M& v = rec.*(f.member);
  if constexpr (is_optional<M>::value) {
    if (in.is_null()) {
      v.reset();
      return true;
    }
    typename M::value_type inner{};
    if (!Codec<typename M::value_type>::read(in, inner, err)) return false;
    v = std::move(inner);
    return true;
  } else {
    return Codec<M>::read(in, v, err);
  }
}

template <class T, class M>
bool read_field(Cursor& in, T& rec, const Field<T, M>& f) {
  M& v = rec.*(f.member);
  if constexpr (is_optional<M>::value) {
    if (in.peek() == Cursor::Token::Null) {
      v.reset();
      return in.skip();
    }
    typename M::value_type inner{};
    if (!Codec<typename M::value_type>::read(in, inner)) return false;
    v = std::move(inner);
    return true;
  } else {
    return Codec<M>::read(in, v);
  }
}

inline bool may_end_array(Presence p) {
  return p == Presence::Defaulted || p == Presence::OptionalDefaulted;
}

template <class T>
void write_record(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  std::apply([&](const auto&... f) { (write_field(out, first, rec, f), ...); }, Table<T>::fields);
  out += '}';
}

template <class T>
bool read_record(const Value& in, T& out, std::string& err) {
  constexpr auto& fields = Table<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string_view name = Table<T>::name;
  T rec{};
  if (in.is_object()) {
    bool seen[n] = {};
    for (const auto& member : in.as_object()) {
      const std::string& key = member.first;
      const Value& val = member.second;
      bool failed = false;
      bool matched = false;
      std::size_t i = 0;
      auto one = [&](const auto& f) {
        const std::size_t idx = i++;
        if (matched || f.key != key) return;
        matched = true;
        if (seen[idx]) {
          err = msg::duplicate_field(key);
          failed = true;
          return;
        }
        seen[idx] = true;
        if (!read_field(val, rec, f, err)) failed = true;
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, fields);
      if (failed) return false;
    }
    bool failed = false;
    std::size_t i = 0;
    auto check = [&](const auto& f) {
      const std::size_t idx = i++;
      if (failed || seen[idx] || f.presence != Presence::Required) return;
      err = msg::missing_field(f.key);
      failed = true;
    };
    std::apply([&](const auto&... f) { (check(f), ...); }, fields);
    if (failed) return false;
  } else if (in.is_array()) {
    const auto& items = in.as_array();
    bool failed = false;
    std::size_t i = 0;
    auto one = [&](const auto& f) {
      const std::size_t idx = i++;
      if (failed) return;
      if (idx < items.size()) {
        if (!read_field(items[idx], rec, f, err)) failed = true;
      } else if (!may_end_array(f.presence)) {
        err = msg::invalid_length(idx, msg::struct_with(name, n));
        failed = true;
      }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (failed) return false;
    if (items.size() > n) {
      err = msg::invalid_length(items.size(), "fewer elements in array");
      return false;
    }
  } else {
    err = msg::invalid_type(in, "struct " + std::string(name));
    return false;
  }
  out = std::move(rec);
  return true;
}

template <class T>
bool read_record(Cursor& in, T& out) {
  constexpr auto& fields = Table<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string_view name = Table<T>::name;
  T rec{};
  const Cursor::Token token = in.peek();
  if (token == Cursor::Token::Object) {
    if (!in.begin_object()) return false;
    bool seen[n] = {};
    bool first = true, more;
    std::string key;
    for (;;) {
      if (!in.next_member(first, more, key)) return false;
      if (!more) break;
      bool failed = false;
      bool matched = false;
      std::size_t i = 0;
      auto one = [&](const auto& f) {
        const std::size_t idx = i++;
        if (matched || f.key != key) return;
        matched = true;
        if (seen[idx]) {
          failed = !in.fail_plain(msg::duplicate_field(key));
          return;
        }
        seen[idx] = true;
        if (!read_field(in, rec, f)) failed = true;
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, fields);
      if (failed) return false;
      if (!matched && !in.skip()) return false;
    }
    bool failed = false;
    std::size_t i = 0;
    auto check = [&](const auto& f) {
      const std::size_t idx = i++;
      if (failed || seen[idx] || f.presence != Presence::Required) return;
      failed = !in.fail_plain(msg::missing_field(f.key));
    };
    std::apply([&](const auto&... f) { (check(f), ...); }, fields);
    if (failed) return false;
  } else if (token == Cursor::Token::Array) {
    if (!in.begin_array()) return false;
    bool first = true, more = true;
    bool failed = false;
    std::size_t i = 0;
    auto one = [&](const auto& f) {
      const std::size_t idx = i++;
      if (failed) return;
      if (more && !in.next_item(first, more)) {
        failed = true;
        return;
      }
      if (more) {
        if (!read_field(in, rec, f)) failed = true;
      } else if (!may_end_array(f.presence)) {
        failed = !in.fail_plain(msg::invalid_length(idx, msg::struct_with(name, n)));
      }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (failed) return false;
    if (more) {
      // Count what is left, for the message.
      std::size_t count = n;
      for (;;) {
        if (!in.next_item(first, more)) return false;
        if (!more) break;
        ++count;
        if (!in.skip()) return false;
      }
      if (count > n) return in.fail_plain(msg::invalid_length(count, "fewer elements in array"));
    }
  } else {
    Value v;
    return in.scalar(v) && in.fail_plain(msg::invalid_type(v, "struct " + std::string(name)));
  }
  out = std::move(rec);
  return true;
}

// Reads a value from the cursor, then the type through its Value reader (for hand-written codecs).
template <class T>
bool read_via_value(Cursor& in, T& out) {
  Value v;
  if (!in.value(v)) return false;
  return Codec<T>::read(v, out, in.error);
}

void write_enum(std::string& out, std::size_t ordinal, const std::string_view* values, std::size_t count);
// Reads an enumeration's ordinal from its exact JSON string or from {"value":null}.
bool read_enum(const Value& in, std::string_view name, const std::string_view* values, std::size_t count,
               std::size_t& ordinal, std::string& err);

}  // namespace detail
}  // namespace json

// Declares the codec of a record or enumeration; write at global scope, after the type.
#define JSON_CODEC(T)                                                  \
  template <>                                                          \
  struct json::Codec<T> {                                              \
    static void write(std::string& out, const T& v);                   \
    static bool read(const json::Value& in, T& out, std::string& err); \
    static bool read(json::Cursor& in, T& out);                        \
  };

// Defines a declared codec from the record's json::Table; write at global scope in the .cpp.
#define JSON_RECORD_CODEC(T)                                                   \
  void json::Codec<T>::write(std::string& out, const T& v) {                   \
    json::detail::write_record<T>(out, v);                                     \
  }                                                                            \
  bool json::Codec<T>::read(const json::Value& in, T& out, std::string& err) { \
    return json::detail::read_record<T>(in, out, err);                         \
  }                                                                            \
  bool json::Codec<T>::read(json::Cursor& in, T& out) {                        \
    return json::detail::read_record<T>(in, out);                              \
  }

// The same, for a header (inline definitions).
#define JSON_RECORD_CODEC_INLINE(T)                                                   \
  inline void json::Codec<T>::write(std::string& out, const T& v) {                   \
    json::detail::write_record<T>(out, v);                                            \
  }                                                                                   \
  inline bool json::Codec<T>::read(const json::Value& in, T& out, std::string& err) { \
    return json::detail::read_record<T>(in, out, err);                                \
  }                                                                                   \
  inline bool json::Codec<T>::read(json::Cursor& in, T& out) {                        \
    return json::detail::read_record<T>(in, out);                                     \
  }

// Defines a declared codec from the enumeration's json::EnumTable.
#define JSON_ENUM_CODEC(T)                                                                        \
  void json::Codec<T>::write(std::string& out, const T& v) {                                      \
    json::detail::write_enum(out, static_cast<std::size_t>(v), json::EnumTable<T>::values.data(), \
                             json::EnumTable<T>::values.size());                                  \
  }                                                                                               \
  bool json::Codec<T>::read(const json::Value& in, T& out, std::string& err) {                    \
    std::size_t ordinal = 0;                                                                      \
    if (!json::detail::read_enum(in, json::EnumTable<T>::name, json::EnumTable<T>::values.data(), \
                                 json::EnumTable<T>::values.size(), ordinal, err))                \
      return false;                                                                               \
    out = static_cast<T>(ordinal);                                                                \
    return true;                                                                                  \
  }                                                                                               \
  bool json::Codec<T>::read(json::Cursor& in, T& out) {                                           \
    return json::detail::read_via_value<T>(in, out);                                              \
  }
