// JSON text: one parsed value (json::Value), the strict pull parser (json::Cursor) and json::parse, and the
// writing of strings (escaped, invalid UTF-8 repaired) and of ASCII-only JSON. The rules the parser keeps are
// described in records/json.h, which is the header to include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// Strict parse of a whole JSON text (blanks around the value allowed, nothing else).
Parsed<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Writing helpers, for code that writes JSON by hand.

// Appends s as a JSON string: quoted, escaped, invalid UTF-8 replaced by U+FFFD.
void write_string(std::string& out, std::string_view s);
// The same JSON text in ASCII only: every character above U+007F (inside its strings, the only place JSON
// allows one) written as a \u escape, as a surrogate pair above U+FFFF. Reads back to the same value. Bytes
// that are not valid UTF-8 are kept as they are.
std::string ascii(std::string_view text);

}  // namespace json
