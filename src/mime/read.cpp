// Reading messages with GMime: parsing, the part lists, the reader's view and the attachments.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mime/handles.h"
#include "mime/mime.h"
#include "records/json.h"

namespace mime {

// ---- GMime handles ----

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

// Text that came out of GMime as valid UTF-8 (invalid sequences replaced).
std::string utf8(const char* s) {
  if (!s) return {};
  const std::size_t n = std::strlen(s);
  if (g_utf8_validate(s, static_cast<gssize>(n), nullptr)) return std::string(s, n);
  return json::repair_utf8(std::string_view(s, n));
}

std::optional<std::string> opt_utf8(const char* s) {
  if (!s) return std::nullopt;
  return utf8(s);
}

// Feeds the decoded contents of a leaf part to `sink` in chunks.
template <class Sink>
void decode_part(GMimePart* part, Sink&& sink) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw) return;
  g_mime_stream_reset(raw);
  Owned<GMimeStream> filtered(g_mime_stream_filter_new(raw));
  switch (g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: {
      Owned<GMimeFilter> decoder(g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(content), FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
      break;
    }
    default:
      break;
  }
  char buf[65536];
  for (;;) {
    const ssize_t got = g_mime_stream_read(filtered.get(), buf, sizeof buf);
    if (got <= 0) break;
    sink(std::string_view(buf, static_cast<std::size_t>(got)));
  }
  g_mime_stream_reset(raw);
}

std::string object_bytes(GMimeObject* obj, bool crlf) {
  Owned<GMimeStream> mem(g_mime_stream_mem_new());
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format,
                                           crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
  g_mime_object_write_to_stream(obj, format, mem.get());
  g_mime_format_options_free(format);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// UTF-8 from bytes in `charset`: an unknown or wrong charset falls back to UTF-8 when the bytes are valid
// UTF-8, then to windows-1252, then to ISO-8859-1 (which takes any byte).
std::string to_utf8(std::string bytes, const char* charset) {
  auto convert = [&](const char* from) -> std::optional<std::string> {
    gsize written = 0;
    GError* err = nullptr;
    gchar* out =
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr, &written, &err);
    if (!out) {
      g_clear_error(&err);
      return std::nullopt;
    }
    std::string s(out, written);
    g_free(out);
    return s;
  };
  const bool valid = g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  const char* name = charset && *charset ? g_mime_charset_iconv_name(charset) : nullptr;
  const bool unicode = name && (iequals(name, "utf-8") || iequals(name, "utf8"));
  const bool ascii =
      !name || iequals(name, "us-ascii") || iequals(name, "ascii") || iequals(name, "ANSI_X3.4-1968");
  if (!unicode && !ascii) {
    if (auto s = convert(name)) return std::move(*s);
  }
  if (valid) return bytes;
  if (unicode) return json::repair_utf8(bytes);
  if (auto s = convert("WINDOWS-1252")) return std::move(*s);
  if (auto s = convert("ISO-8859-1")) return std::move(*s);
  return json::repair_utf8(bytes);
}

std::optional<std::string> header_type(std::string_view value);

// A multipart that holds no part at all (its boundary missing, cut off or never used) keeps its whole body
// as the prologue: that text is the part's content. Null for every other part.
const char* lone_prologue(GMimeObject* obj) {
  if (!GMIME_IS_MULTIPART(obj) || g_mime_multipart_get_count(GMIME_MULTIPART(obj)) != 0) return nullptr;
  const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(obj));
  return prologue && *prologue ? prologue : nullptr;
}

Kind kind_of(GMimeObject* obj) {
  if (GMIME_IS_MESSAGE_PART(obj)) return Kind::Message;
  if (lone_prologue(obj)) return Kind::Text;
  if (GMIME_IS_MULTIPART(obj)) return Kind::Multipart;
  // "Content-Type: text" names no subtype; the parser reads it as application/octet-stream.
  if (const char* header = g_mime_object_get_header(obj, "Content-Type"))
    if (auto t = header_type(header);
        t && t->size() >= 5 && iequals(std::string_view(*t).substr(0, 5), "text/"))
      return iequals(*t, "text/html") ? Kind::Html : Kind::Text;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
  const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  if (!type || iequals(type, "text")) return sub && iequals(sub, "html") ? Kind::Html : Kind::Text;
  return Kind::Binary;
}

constexpr int kMaxDepth = 64;

}  // namespace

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

// ---- init ----

void init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// ---- Part ----

std::optional<std::string> Part::content_id() const {
  return opt_utf8(g_mime_object_get_header(obj_, "Content-ID"));
}

std::string Part::bytes() const {
  if (GMIME_IS_PART(obj_)) {
    std::string out;
    // Reserve the decoded size at most once (Base64 shrinks to 3/4) instead of growing by doubling.
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj_))) {
      if (GMimeStream* raw = g_mime_data_wrapper_get_stream(content)) {
        const gint64 len = g_mime_stream_length(raw);
        if (len > 0) {
          const bool b64 = g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64;
          out.reserve(static_cast<std::size_t>(b64 ? len / 4 * 3 + 3 : len));
        }
      }
    }
    decode_part(GMIME_PART(obj_), [&](std::string_view chunk) { out.append(chunk); });
    return out;
  }
  if (GMIME_IS_MESSAGE_PART(obj_)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj_));
    return inner ? object_bytes(GMIME_OBJECT(inner), crlf_) : std::string();
  }
  if (const char* prologue = lone_prologue(obj_)) return prologue;
  return {};
}

std::uint64_t Part::size() const {
  if (GMIME_IS_PART(obj_)) {
    std::uint64_t n = 0;
    decode_part(GMIME_PART(obj_), [&](std::string_view chunk) { n += chunk.size(); });
    return n;
  }
  if (GMIME_IS_MESSAGE_PART(obj_)) return bytes().size();
  if (const char* prologue = lone_prologue(obj_)) return std::strlen(prologue);
  return 0;
}

std::string Part::text() const {
  return to_utf8(bytes(), g_mime_object_get_content_type_parameter(obj_, "charset"));
}

// ---- Message ----

struct Message::Impl {
  std::string raw;              // the bytes, read in place by the parser's stream
  GByteArray* view = nullptr;   // a byte array over `raw` that never owns or frees it
  Owned<GMimeMessage> message;  // its parts' contents are windows on the stream over `view`
  std::vector<Part> parts;
  PartLists lists;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    parts.clear();
    message.reset();  // drops the last references to the stream over `view`
    if (view) {
      view->data = nullptr;
      view->len = 0;
      g_byte_array_free(view, TRUE);
    }
  }
};

Message::Message(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

const std::vector<Part>& Message::parts() const {
  return impl_->parts;
}
const PartLists& Message::lists() const {
  return impl_->lists;
}

std::optional<std::string> Message::subject() const {
  return opt_utf8(g_mime_message_get_subject(impl_->message.get()));
}

std::optional<std::string> Message::message_id() const {
  GMimeMessage* m = impl_->message.get();
  const char* id = g_mime_message_get_message_id(m);
  if (id && *id) return utf8(id);
  return opt_utf8(g_mime_object_get_header(GMIME_OBJECT(m), "Message-ID"));
}

std::vector<std::string> Message::id_list(const char* header) const {
  const char* raw = g_mime_object_get_header(GMIME_OBJECT(impl_->message.get()), header);
  if (!raw) return {};
  std::vector<std::string> out;
  if (GMimeReferences* refs = g_mime_references_parse(nullptr, raw)) {
    const int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i) out.push_back(utf8(g_mime_references_get_message_id(refs, i)));
    g_mime_references_free(refs);
  }
  // A bare id without angle brackets ("id@host") is one id.
  if (out.empty() && !std::strchr(raw, '<')) {
    std::string text = clean(utf8(raw));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::int64_t> Message::date() const {
  GDateTime* d = g_mime_message_get_date(impl_->message.get());
  if (!d) return std::nullopt;
  return g_date_time_to_unix(d);
}

std::vector<Message::RawAddress> Message::addresses(const char* header) const {
  GMimeAddressType type;
  if (iequals(header, "From"))
    type = GMIME_ADDRESS_TYPE_FROM;
  else if (iequals(header, "To"))
    type = GMIME_ADDRESS_TYPE_TO;
  else if (iequals(header, "Cc"))
    type = GMIME_ADDRESS_TYPE_CC;
  else if (iequals(header, "Bcc"))
    type = GMIME_ADDRESS_TYPE_BCC;
  else if (iequals(header, "Reply-To"))
    type = GMIME_ADDRESS_TYPE_REPLY_TO;
  else
    return {};
  std::vector<RawAddress> out;
  auto walk = [&](auto& self, InternetAddressList* list, int depth) -> void {
    if (!list || depth > kMaxDepth) return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
      InternetAddress* ia = internet_address_list_get_address(list, i);
      if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        self(self, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), depth + 1);
      } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
        const char* name = internet_address_get_name(ia);
        out.push_back(RawAddress{opt_utf8(name && *name ? name : nullptr),
                                 opt_utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)))});
      }
    }
  };
  walk(walk, g_mime_message_get_addresses(impl_->message.get(), type), 0);
  return out;
}

// ---- the part lists ----

namespace {

bool inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

struct Sorter {
  const std::vector<PartShape>& shapes;
  PartLists& out;

  // The parts `children` of a multipart of subtype `multi`; `in_alternative` when an ancestor is
  // multipart/alternative. html and text are null where the alternative rules cut that list off.
  void sort(const std::vector<std::size_t>& children, std::string_view multi, bool in_alternative,
            std::vector<std::size_t>* html, std::vector<std::size_t>* text, int depth) {
    const std::size_t text_len = text ? text->size() : 0;
    const std::size_t html_len = html ? html->size() : 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::size_t p = children[i];
      if (p >= shapes.size()) continue;
      const PartShape& s = shapes[p];
      const bool media = inline_media(s.type);
      const bool is_inline = !s.attachment && (s.type == "text/plain" || s.type == "text/html" || media) &&
                             (i == 0 || (multi != "related" && (media || !s.named)));
      if (s.kind == Kind::Multipart) {
        if (depth >= kMaxDepth) continue;
        const std::size_t slash = s.type.find('/');
        const std::string_view sub =
            slash == std::string::npos ? std::string_view() : std::string_view(s.type).substr(slash + 1);
        sort(s.children, sub, in_alternative || sub == "alternative", html, text, depth + 1);
      } else if (is_inline) {
        if (multi == "alternative") {
          // A body whose list an outer alternative cut off is kept as an attachment rather than lost.
          if (s.type == "text/plain" && text)
            text->push_back(p);
          else if (s.type == "text/html" && html)
            html->push_back(p);
          else
            out.attachments.push_back(p);
          continue;
        }
        if (in_alternative) {
          if (s.type == "text/plain") html = nullptr;
          if (s.type == "text/html") text = nullptr;
        }
        if (text) text->push_back(p);
        if (html) html->push_back(p);
        if (media) out.attachments.push_back(p);
      } else {
        out.attachments.push_back(p);
      }
    }
    if (multi == "alternative" && text && html) {
      if (text_len == text->size() && html_len != html->size())
        for (std::size_t i = html_len; i < html->size(); ++i) text->push_back((*html)[i]);
      if (html_len == html->size() && text_len != text->size())
        for (std::size_t i = text_len; i < text->size(); ++i) html->push_back((*text)[i]);
    }
  }
};

}  // namespace

PartLists part_lists(const std::vector<PartShape>& shapes) {
  PartLists out;
  if (shapes.empty()) return out;
  Sorter sorter{shapes, out};
  sorter.sort({0}, "mixed", false, &out.html_body, &out.text_body, 0);
  return out;
}

// ---- parsing ----

namespace {

void walk(GMimeObject* obj, int depth, std::optional<std::size_t> parent, bool crlf, std::vector<Part>& parts,
          std::vector<PartShape>& shapes) {
  const Kind kind = kind_of(obj);
  if (kind == Kind::Multipart && depth >= kMaxDepth) return;
  const std::size_t index = parts.size();
  parts.push_back(PartAccess::make(obj, kind, crlf));
  PartShape shape;
  shape.kind = kind;
  shape.type = content_type(parts.back());
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  const char* d = disp ? g_mime_content_disposition_get_disposition(disp) : nullptr;
  shape.attachment = d && iequals(d, "attachment");
  const char* fn = g_mime_object_get_content_disposition_parameter(obj, "filename");
  const char* nm = g_mime_object_get_content_type_parameter(obj, "name");
  shape.named = (fn && !clean(fn).empty()) || (nm && !clean(nm).empty());
  shapes.push_back(std::move(shape));
  if (parent) shapes[*parent].children.push_back(index);
  if (kind == Kind::Multipart) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), depth + 1, index, crlf, parts, shapes);
  }
}

// Where the header section ends without the empty line that should end it, or npos. The parser finds no
// message at all when the first line is not a header, and drops a line that is neither a header nor the
// continuation of one together with everything up to the next header: such a line starts the body. A first
// line "From " (the separator of mailbox files) is the parser's own business and is skipped.
std::size_t unterminated_headers(std::string_view raw) {
  auto header_line = [](std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c <= 0x20 || c == 0x7F || c == ':') break;
      ++i;
    }
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
  };
  std::size_t pos = raw.starts_with("From ") ? raw.find('\n') : 0;
  if (pos == std::string_view::npos) return pos;
  if (pos != 0) ++pos;
  bool header = false;
  while (pos < raw.size()) {
    const std::size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::string_view::npos;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!header) return pos;
    } else if (header_line(line)) {
      header = true;
    } else {
      return pos;
    }
    if (nl == std::string_view::npos) return std::string_view::npos;
    pos = nl + 1;
  }
  return std::string_view::npos;
}

}  // namespace

error::Result<Message> parse(std::string raw) {
  init();
  auto impl = std::make_unique<Message::Impl>();
  impl->raw = std::move(raw);
  if (const std::size_t end = unterminated_headers(impl->raw); end != std::string::npos) {
    // The empty line the headers lack, with the message's own line end.
    const std::size_t lf = impl->raw.find('\n');
    const bool crlf = lf == std::string::npos || (lf > 0 && impl->raw[lf - 1] == '\r');
    impl->raw.insert(end, crlf ? "\r\n" : "\n");
  }
  // The stream reads the bytes where they are instead of copying them (a body of 25 MB stays 25 MB): a byte
  // array that points into `raw`, and a stream that does not own that array.
  impl->view = g_byte_array_new();
  impl->view->data = reinterpret_cast<guint8*>(impl->raw.data());
  impl->view->len = static_cast<guint>(impl->raw.size());
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(impl->view));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  {
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    impl->message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  }
  stream.reset();
  if (!impl->message) return error::MailError(error::Code::Unknown, "message not readable");
  if (GMimeObject* body = g_mime_message_get_mime_part(impl->message.get())) {
    std::vector<PartShape> shapes;
    // Messages from a server end their lines in CRLF; a message stored with bare LF keeps LF.
    const std::string_view bytes = impl->raw;
    const std::size_t lf = bytes.find('\n');
    const bool crlf = lf == std::string_view::npos || (lf > 0 && bytes[lf - 1] == '\r');
    walk(body, 0, std::nullopt, crlf, impl->parts, shapes);
    impl->lists = part_lists(shapes);
  }
  return Message(std::move(impl));
}

// ---- names and types ----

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

// "type/subtype" as the header names them ("Content-Type: image" is image/octet-stream); none when the header
// does not start with a type token, which leaves the parser's reading.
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
  if (sub.empty() && iequals(type, "text")) return std::string(type) + "/plain";
  return std::string(type) + "/" + (sub.empty() ? std::string("octet-stream") : std::string(sub));
}

}  // namespace

std::string content_type(const Part& part) {
  GMimeObject* obj = PartAccess::obj(part);
  if (lone_prologue(obj)) return "text/plain";
  if (const char* header = g_mime_object_get_header(obj, "Content-Type")) {
    if (auto t = header_type(header)) return lower_ascii(std::move(*t));
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    std::string t = type && *type ? type : "application";
    t += '/';
    t += sub && *sub ? sub : "octet-stream";
    return lower_ascii(utf8(t.c_str()));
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

std::string body_text(const Part& part) {
  if (part.kind() == Kind::Html) return html_to_text(part.text());
  return part.text();
}

// ---- the reader's view ----

namespace {

// Characters that can continue a content id after a "cid:" reference.
bool id_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&*+-./=?^_`{|}~@").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The "cid:" references of an HTML text, indexed once: for every "cid:" the id that follows it (the longest
// run of id characters) and the positions where that whole reference stands. A message with many images costs
// one scan of the HTML, not one per image.
class CidIndex {
 public:
  explicit CidIndex(std::string_view html) : html_(html) {
    for (std::size_t p = html.find("cid:"); p != std::string_view::npos; p = html.find("cid:", p + 1)) {
      std::size_t e = p + 4;
      while (e < html.size() && id_char(html[e])) ++e;
      refs_[html.substr(p + 4, e - p - 4)].push_back(p);
    }
  }
  // Positions of the whole reference "cid:" + id.
  std::vector<std::size_t> find(std::string_view id) const {
    // The run indexed after "cid:" ends at the id's first character that is not an id character; only those
    // places can hold the whole reference.
    const std::size_t run =
        static_cast<std::size_t>(std::find_if_not(id.begin(), id.end(), id_char) - id.begin());
    const auto it = refs_.find(id.substr(0, run));
    if (it == refs_.end()) return {};
    if (run == id.size()) return it->second;
    std::vector<std::size_t> out;
    const std::size_t len = 4 + id.size();
    for (std::size_t p : it->second) {
      if (html_.compare(p + 4, id.size(), id) != 0) continue;
      if (p + len < html_.size() && id_char(html_[p + len])) continue;
      out.push_back(p);
    }
    return out;
  }

 private:
  std::string_view html_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> refs_;
};

void append_base64(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);  // exactly what the encoder writes without line breaks
  gint state = 0, save = 0;
  auto* dst = reinterpret_cast<gchar*>(out.data() + start);
  gsize n = g_base64_encode_step(reinterpret_cast<const guchar*>(data.data()), data.size(), FALSE, dst,
                                 &state, &save);
  n += g_base64_encode_close(FALSE, dst + n, &state, &save);
  out.resize(start + n);
}

std::string data_url(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(5 + type.size() + 8 + (data.size() + 2) / 3 * 4 + 4);
  out += "data:";
  out += type;
  out += ";base64,";
  append_base64(out, data);
  return out;
}

std::vector<model::Address> address_list(const Message& m, const char* header) {
  std::vector<model::Address> out;
  for (const auto& raw : m.addresses(header))
    if (auto a = address(raw)) out.push_back(std::move(*a));
  return out;
}

// Every CRLF as LF, in place.
void replace_crlf(std::string& s) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < s.size(); ++r) {
    if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n') continue;
    s[w++] = s[r];
  }
  s.resize(w);
}

constexpr std::uint64_t kInlineMax = 4'999'999;
constexpr std::uint64_t kPreviewMax = 2'999'999;

}  // namespace

model::MessageDetail detail(const model::MessageRef& ref, const Message& message,
                            const std::set<std::string>& flags) {
  const auto& parts = message.parts();
  const auto& lists = message.lists();
  auto part_at = [&](std::size_t i) -> const Part* { return i < parts.size() ? &parts[i] : nullptr; };
  model::MessageDetail d;

  // The HTML view.
  const bool any_html = std::any_of(lists.html_body.begin(), lists.html_body.end(), [&](std::size_t i) {
    const Part* p = part_at(i);
    return p && p->kind() == Kind::Html;
  });
  std::string html;
  if (any_html) {
    bool first = true;
    for (std::size_t i : lists.html_body) {
      const Part* p = part_at(i);
      if (!p || (p->kind() != Kind::Html && p->kind() != Kind::Text)) continue;
      if (!first) html += "<hr>";
      first = false;
      if (p->kind() == Kind::Html)
        html += p->text();
      else
        html += text_to_html(p->text());
    }
  }

  // The text view.
  {
    std::string text;
    bool any = false;
    for (std::size_t i : lists.text_body) {
      const Part* p = part_at(i);
      if (!p || (p->kind() != Kind::Html && p->kind() != Kind::Text)) continue;
      if (!any) {
        text = body_text(*p);
      } else {
        text += "\n\n";
        text += body_text(*p);
      }
      any = true;
    }
    if (any) {
      replace_crlf(text);
      d.text = std::move(text);
    }
  }

  // Inline images: "cid:" references replaced by "data:" URLs, within the growth budget. First the plan
  // (which image goes where, without decoding anything), then one pass that writes the new HTML, so that the
  // old and the new HTML and one image are in memory at a time.
  std::set<std::size_t> inlined;
  if (any_html) {
    struct Use {
      std::size_t at;      // position of the reference in the HTML
      std::size_t length;  // length of the reference
      std::size_t image;   // index into `images`
    };
    struct Image {
      const Part* part;
      std::string type;
    };
    std::vector<Use> uses;
    std::vector<Image> images;
    std::set<std::size_t> taken;   // positions already given to an earlier image (repeated Content-IDs)
    std::set<std::string> served;  // ids whose every reference went to an earlier image
    std::size_t budget = INLINE_BUDGET;
    std::size_t growth_total = 0;
    const CidIndex index(html);
    for (std::size_t n = 0; n < lists.attachments.size() && images.size() < INLINE_IMAGES; ++n) {
      const Part* p = part_at(lists.attachments[n]);
      if (!p) continue;
      const auto cid = p->content_id();
      if (!cid) continue;
      const std::string id = unbracket(*cid);
      if (id.empty() || served.count(id)) continue;
      std::string type = content_type(*p);
      if (!type.starts_with("image/")) continue;
      const std::string needle = "cid:" + id;
      std::vector<std::size_t> at;
      for (std::size_t pos : index.find(id))
        if (!taken.count(pos)) at.push_back(pos);
      if (at.empty()) continue;
      const std::uint64_t size = p->size();
      if (size > kInlineMax) continue;
      const std::size_t url_len = 5 + type.size() + 8 + (size + 2) / 3 * 4;
      const std::size_t growth = at.size() * (url_len > needle.size() ? url_len - needle.size() : 0);
      if (growth > budget) continue;
      budget -= growth;
      growth_total += growth;
      for (std::size_t pos : at) {
        taken.insert(pos);
        uses.push_back(Use{pos, needle.size(), images.size()});
      }
      images.push_back(Image{p, std::move(type)});
      inlined.insert(n);
      served.insert(id);
    }
    if (!uses.empty()) {
      std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) { return a.at < b.at; });
      std::string next;
      next.reserve(html.size() + growth_total);
      std::size_t from = 0;
      std::size_t current = images.size();  // the image whose bytes `bytes` holds
      std::string bytes;
      for (const Use& u : uses) {
        next.append(html, from, u.at - from);
        if (current != u.image) {
          bytes = images[u.image].part->bytes();
          current = u.image;
        }
        next += "data:";
        next += images[u.image].type;
        next += ";base64,";
        append_base64(next, bytes);
        from = u.at + u.length;
      }
      next.append(html, from, std::string::npos);
      html = std::move(next);
    }
  }

  // The attachment list.
  std::size_t previews = 0;
  for (std::size_t n = 0; n < lists.attachments.size(); ++n) {
    if (inlined.count(n)) continue;
    const Part* p = part_at(lists.attachments[n]);
    if (!p) continue;
    model::AttachmentInfo info;
    info.index = n;
    info.filename = filename(*p, n);
    info.content_type = content_type(*p);
    info.size = p->size();
    static constexpr std::string_view kPreviewTypes[] = {"image/png", "image/jpg", "image/gif", "image/jpeg",
                                                         "image/webp"};
    if (previews < PREVIEWS && info.size <= kPreviewMax &&
        std::find(std::begin(kPreviewTypes), std::end(kPreviewTypes), info.content_type) !=
            std::end(kPreviewTypes)) {
      info.preview = data_url(info.content_type, p->bytes());
      ++previews;
    }
    d.attachments.push_back(std::move(info));
  }

  d.account_id = ref.account_id;
  d.folder = ref.folder;
  d.uid = ref.uid;
  d.subject = clean(message.subject().value_or(std::string()));
  {
    auto from = address_list(message, "From");
    if (!from.empty()) d.from = std::move(from.front());
  }
  d.to = address_list(message, "To");
  d.cc = address_list(message, "Cc");
  d.bcc = address_list(message, "Bcc");
  d.reply_to = address_list(message, "Reply-To");
  if (const auto id = message.message_id()) d.message_id = bracket(*id);
  {
    auto irt = ids(message.id_list("In-Reply-To"));
    if (!irt.empty()) d.in_reply_to = std::move(irt.front());
  }
  d.references = ids(message.id_list("References"));
  if (const auto secs = message.date())
    d.date = date_text_seconds(*secs);
  else
    d.date = date_text(std::chrono::system_clock::now());
  if (any_html) {
    d.has_remote_content = REMOTE.search(html);
    d.html = std::move(html);
  }
  d.flagged = flags.count("\\flagged") > 0;
  d.draft = flags.count("\\draft") > 0;
  return d;
}

// ---- attachments ----

error::Result<Attachment> attachment(const Message& message, std::uint64_t n) {
  const auto& lists = message.lists();
  if (n >= lists.attachments.size() || lists.attachments[n] >= message.parts().size())
    return error::MailError(error::Code::Unknown, "attachment not found");
  const Part& p = message.parts()[lists.attachments[n]];
  Attachment out{filename(p, n), content_type(p), p.bytes()};
  // The parameters go with the type they belong to: a part without a usable Content-Type has none.
  GMimeObject* obj = PartAccess::obj(p);
  GMimeContentType* ct = g_mime_object_get_header(obj, "Content-Type") && !lone_prologue(obj)
                             ? g_mime_object_get_content_type(obj)
                             : nullptr;
  GMimeParamList* list = ct ? g_mime_content_type_get_parameters(ct) : nullptr;
  const int count = list ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
    const char* name = param ? g_mime_param_get_name(param) : nullptr;
    const char* value = param ? g_mime_param_get_value(param) : nullptr;
    if (!name || !value) continue;
    std::string key = lower_ascii(utf8(name));
    if (key == "name") continue;
    out.params.emplace_back(std::move(key), utf8(value));
  }
  return out;
}

std::vector<AttachmentEntry> all_attachments(const Message& message) {
  std::vector<AttachmentEntry> out;
  const auto& lists = message.lists();
  for (std::size_t n = 0; n < lists.attachments.size(); ++n) {
    if (lists.attachments[n] >= message.parts().size()) continue;
    const Part& p = message.parts()[lists.attachments[n]];
    out.push_back(AttachmentEntry{filename(p, n), p.size()});
  }
  return out;
}

}  // namespace mime
