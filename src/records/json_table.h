// Declarative record codecs: one json::Table of fields per record (json::field with its key, member and
// presence), one json::EnumTable per enumeration, and the macros that declare and define their codecs. The
// readers take both forms a record may have (an object by keys, an array in field order). Included through
// records/json.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/json_codec.h"

namespace json {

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

// A record's member `key`: the field of that name (if any) is read once with `read(field)`; a second member
// of the same name ends the record through `duplicate()`. False when either fails.
template <class Fields, std::size_t N, class Duplicate, class Read>
bool read_member(const Fields& fields, std::string_view key, bool (&seen)[N], Duplicate duplicate,
                 Read read) {
  bool failed = false;
  bool matched = false;
  std::size_t i = 0;
  auto one = [&](const auto& f) {
    const std::size_t idx = i++;
    if (matched || f.key != key) return;
    matched = true;
    if (seen[idx]) {
      failed = !duplicate();
      return;
    }
    seen[idx] = true;
    if (!read(f)) failed = true;
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  return !failed;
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
      const auto duplicate = [&] {
        err = msg::duplicate_field(key);
        return false;
      };
      const auto read = [&](const auto& f) { return read_field(val, rec, f, err); };
      if (!read_member(fields, key, seen, duplicate, read)) return false;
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
      bool matched = false;
      const auto duplicate = [&] { return in.fail_plain(msg::duplicate_field(key)); };
      const auto read = [&](const auto& f) {
        matched = true;
        return read_field(in, rec, f);
      };
      if (!read_member(fields, key, seen, duplicate, read)) return false;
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
