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

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string header_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  std::size_t i = 0;
  auto token = [&] {
    const std::size_t from = i;
    while (i < value.size() && token_char(value[i])) ++i;
    return value.substr(from, i - from);
  };
  auto skip_blanks = [&] {
    while (i < value.size() && blank(value[i])) ++i;
  };
  skip_blanks();
  const std::string_view type = token();
  skip_blanks();
  std::string_view sub;
  if (i < value.size() && value[i] == '/') {
    ++i;
    skip_blanks();
    sub = token();
  }
  // A value that is no "type/subtype" (no type, no subtype: "application-x-gzip") is invalid, and an
  // invalid Content-Type reads as plain text (RFC 2045 5.2): its body is the message, not a nameless file.
  if (type.empty() || sub.empty()) return "text/plain";
  return std::string(type) + "/" + std::string(sub);
}

Kind kind_of(GMimeObject* obj) {
  if (GMIME_IS_MESSAGE_PART(obj)) return Kind::Message;
  if (lone_prologue(obj)) return Kind::Text;
  if (GMIME_IS_MULTIPART(obj)) return Kind::Multipart;
  // The header as written decides: the parser reads "Content-Type: text" and a value that names no type
  // as application/octet-stream, where they are plain text.
  if (const char* header = g_mime_object_get_header(obj, "Content-Type")) {
    const std::string t = header_type(header);
    if (t.size() >= 5 && text::ascii_iequal(std::string_view(t).substr(0, 5), "text/"))
      return text::ascii_iequal(t, "text/html") ? Kind::Html : Kind::Text;
    return Kind::Binary;
  }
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
  if (const char* header = g_mime_object_get_header(obj, "Content-Type"))
    return text::ascii_lower(utf8(header_type(header).c_str()));
  switch (part.kind()) {
    case Kind::Text:
      return "text/plain";
    case Kind::Message:
      return "message/rfc822";
    default:
      return "application/octet-stream";
  }
}

std::vector<std::string> raw_headers(GMimeObject* obj, const char* name) {
  std::vector<std::string> out;
  GMimeHeaderList* list = obj ? g_mime_object_get_header_list(obj) : nullptr;
  const int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hname = h ? g_mime_header_get_name(h) : nullptr;
    if (!hname || !text::ascii_iequal(hname, name)) continue;
    const char* raw = g_mime_header_get_raw_value(h);
    out.emplace_back(raw ? raw : "");
  }
  return out;
}

std::optional<std::string> part_param(GMimeObject* obj, bool disposition, const char* name) {
  // GMime decodes encoded-words in parameters as it does in any header (see words.cpp): a value that holds
  // any is read again from the raw header with each run of words as one word.
  const auto raws = raw_headers(obj, disposition ? "Content-Disposition" : "Content-Type");
  if (!raws.empty() && raws.front().find("=?") != std::string::npos) {
    const std::string value = reencode_words(raws.front());
    std::optional<std::string> out;
    if (disposition) {
      if (GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, value.c_str())) {
        out = opt_utf8(g_mime_content_disposition_get_parameter(d, name));
        g_object_unref(d);
      }
    } else if (GMimeContentType* t = g_mime_content_type_parse(nullptr, value.c_str())) {
      out = opt_utf8(g_mime_content_type_get_parameter(t, name));
      g_object_unref(t);
    }
    return out;
  }
  return opt_utf8(disposition ? g_mime_object_get_content_disposition_parameter(obj, name)
                              : g_mime_object_get_content_type_parameter(obj, name));
}

std::string filename(const Part& part, std::uint64_t n) {
  GMimeObject* obj = PartAccess::obj(part);
  if (const auto fn = part_param(obj, true, "filename")) {
    std::string c = clean(*fn);
    if (!c.empty()) return c;
  }
  if (const auto nm = part_param(obj, false, "name")) {
    std::string c = clean(*nm);
    if (!c.empty()) return c;
  }
  const std::string number = std::to_string(n + 1);
  return part.kind() == Kind::Message ? "nachricht-" + number + ".eml" : "anhang-" + number;
}

}  // namespace mime
