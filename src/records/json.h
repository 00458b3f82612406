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
//
// The layer is three headers, included together through this one: json_value.h (Value, Cursor, parse, string
// writing), json_codec.h (Codec, the entry points above, reader messages) and json_table.h (field and enum
// tables for records).
#pragma once

#include "records/json_codec.h"
#include "records/json_table.h"
#include "records/json_value.h"
