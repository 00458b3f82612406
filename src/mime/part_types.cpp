// What a part is and what it is called: its kind, its content type as the header names it, its file name.
#include <algorithm>

#include "mime/gmime_part.h"
#include "records/text.h"

namespace mime {

namespace {

bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> header_type(std::string_view value) {
  value = trim_ascii(value.substr(0, value.find(';')));
  const std::size_t slash = value.find('/');
  const std::string_view type = trim_ascii(value.substr(0, slash));
  const std::string_view sub =
      slash == std::string_view::npos ? std::string_view() : trim_ascii(value.substr(slash + 1));
  if (type.empty() || !std::all_of(type.begin(), type.end(), token_char) ||
      !std::all_of(sub.begin(), sub.end(), token_char))
    return std::nullopt;
  // RFC 2045 5.2: text without a subtype is plain text.
  if (sub.empty() && text::ascii_iequal(type, "text")) return std::string(type) + "/plain";
  return std::string(type) + "/" + (sub.empty() ? std::string("octet-stream") : std::string(sub));
}

Kind kind_of(GMimeObject* obj) {
  if (GMIME_IS_MESSAGE_PART(obj)) return Kind::Message;
  if (lone_prologue(obj)) return Kind::Text;
  if (GMIME_IS_MULTIPART(obj)) return Kind::Multipart;
  // "Content-Type: text" names no subtype; the parser reads it as application/octet-stream.
  if (const char* header = g_mime_object_get_header(obj, "Content-Type"))
    if (auto t = header_type(header);
        t && t->size() >= 5 && text::ascii_iequal(std::string_view(*t).substr(0, 5), "text/"))
      return text::ascii_iequal(*t, "text/html") ? Kind::Html : Kind::Text;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
  const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  if (!type || text::ascii_iequal(type, "text"))
    return sub && text::ascii_iequal(sub, "html") ? Kind::Html : Kind::Text;
  return Kind::Binary;
}

std::string content_type(const Part& part) {
  GMimeObject* obj = PartAccess::obj(part);
  if (lone_prologue(obj)) return "text/plain";
  if (const char* header = g_mime_object_get_header(obj, "Content-Type")) {
    if (auto t = header_type(header)) return text::ascii_lower(std::move(*t));
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    std::string t = type && *type ? type : "application";
    t += '/';
    t += sub && *sub ? sub : "octet-stream";
    return text::ascii_lower(utf8(t.c_str()));
  }
  switch (part.kind()) {
    case Kind::Text:
      return "text/plain";
    case Kind::Message:
      return "message/rfc822";
    default:
      return "application/octet-stream";
  }
}

std::string filename(const Part& part, std::uint64_t n) {
  GMimeObject* obj = PartAccess::obj(part);
  if (const char* fn = g_mime_object_get_content_disposition_parameter(obj, "filename")) {
    std::string c = clean(utf8(fn));
    if (!c.empty()) return c;
  }
  if (const char* nm = g_mime_object_get_content_type_parameter(obj, "name")) {
    std::string c = clean(utf8(nm));
    if (!c.empty()) return c;
  }
  const std::string number = std::to_string(n + 1);
  return part.kind() == Kind::Message ? "nachricht-" + number + ".eml" : "anhang-" + number;
}

}  // namespace mime
