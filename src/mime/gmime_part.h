// What the mime part's reading files share about the GMime object behind a `Part`: the handle itself, text
// out of GMime as UTF-8, and the parser's readings that the part's kind and type follow. For the mime part's
// own files; its public header shows no GMime type.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// "type/subtype" as a Content-Type header value names them (what follows the subtype's token is ignored);
// "text/plain" for a value that names no type or no subtype ("Content-Type: image"), which is invalid
// (RFC 2045 5.2).
std::string header_type(std::string_view value);

// Bytes in a declared charset as UTF-8. The labels ISO-8859-1 and US-ASCII (and their aliases) are read as
// windows-1252, as the WHATWG Encoding Standard and every browser read them; text labelled US-ASCII or not
// labelled at all that is valid UTF-8 stays UTF-8. An unknown or wrong charset falls back to UTF-8 when the
// bytes are valid UTF-8, else to windows-1252.
std::string charset_text(std::string_view bytes, std::string_view charset);

// An unstructured header value (Subject) with its RFC 2047 encoded-words decoded, as UTF-8; raw 8-bit text
// outside the words as charset_text without a label. Folding line ends are removed.
std::string decode_words(std::string_view raw);
// A structured header value (addresses, parameters) with each run of adjacent encoded-words replaced by one
// UTF-8 base64 word of the same text, for GMime's own parsers to read (see words.cpp for why); everything
// else unchanged.
std::string reencode_words(std::string_view raw);

// The raw values of the object's headers of this name, in order (none when it has none).
std::vector<std::string> raw_headers(GMimeObject* obj, const char* name);
// A parameter of the object's Content-Disposition (`disposition`) or Content-Type header, decoded; none when
// the header or the parameter is missing.
std::optional<std::string> part_param(GMimeObject* obj, bool disposition, const char* name);

}  // namespace mime
