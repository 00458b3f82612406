// What the mime part's reading files share about the GMime object behind a `Part`: the handle itself, text
// out of GMime as UTF-8, and the parser's readings that the part's kind and type follow. For the mime part's
// own files; its public header shows no GMime type.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>

#include "mime/mime.h"

namespace mime {

// Multipart containers nested deeper than this are left out with everything below them; address groups
// deeper than this are not walked.
inline constexpr int kMaxDepth = 64;

struct PartAccess {
  static Part make(GMimeObject* obj, Kind kind, bool crlf) {
    Part p;
    p.obj_ = obj;
    p.kind_ = kind;
    p.crlf_ = crlf;
    return p;
  }
  static GMimeObject* obj(const Part& p) { return p.obj_; }
};

// Text that came out of GMime as valid UTF-8 (invalid sequences replaced); none or empty for null.
std::string utf8(const char* s);
std::optional<std::string> opt_utf8(const char* s);

// A multipart that holds no part at all (its boundary missing, cut off or never used) keeps its whole body
// as the prologue: that text is the part's content. Null for every other part.
const char* lone_prologue(GMimeObject* obj);

// What a GMime object is, for the body and attachment rules.
Kind kind_of(GMimeObject* obj);

// "type/subtype" as a Content-Type header value names them ("Content-Type: image" is image/octet-stream);
// none when the value does not start with a type token, which leaves the parser's reading.
std::optional<std::string> header_type(std::string_view value);

}  // namespace mime
