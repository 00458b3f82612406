/*
 * Converts enumeration ordinals to and from JSON using a table of names indexed by ordinal:
 * write_enum writes the name at the ordinal, and read_enum accepts either a bare name or a
 * one-member object whose key is the name and whose value is null.
 */
#include "records/json_table.h"

namespace json {
namespace detail {

void write_enum(std::string& out, std::size_t ordinal, const std::string_view* values, std::size_t count) {
  // An ordinal outside the table cannot come from the enumeration itself; write the first value rather
  // than fail.
  write_string(out, values[ordinal < count ? ordinal : 0]);
}

bool read_enum(const Value& in, std::string_view name, const std::string_view* values, std::size_t count,
               std::size_t& ordinal, std::string& err) {
  // Sets ordinal on the first exact match; otherwise leaves an unknown-variant message in err, so
  // each caller only checks the result.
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
    // The key is looked up before the value is checked, so {"Bad":1} reports the unknown name
    // rather than the non-null value.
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
