// A parsed message: GMime's parser reading the bytes in place, the parts in depth-first order, the header
// questions.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "mime/gmime_part.h"
#include "mime/handles.h"
#include "records/text.h"

namespace mime {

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
  const auto raw = raw_headers(GMIME_OBJECT(impl_->message.get()), "Subject");
  if (raw.empty()) return std::nullopt;
  return decode_words(raw.front());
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
  if (text::ascii_iequal(header, "From"))
    type = GMIME_ADDRESS_TYPE_FROM;
  else if (text::ascii_iequal(header, "To"))
    type = GMIME_ADDRESS_TYPE_TO;
  else if (text::ascii_iequal(header, "Cc"))
    type = GMIME_ADDRESS_TYPE_CC;
  else if (text::ascii_iequal(header, "Bcc"))
    type = GMIME_ADDRESS_TYPE_BCC;
  else if (text::ascii_iequal(header, "Reply-To"))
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
  // Names with encoded-words are read from the raw headers (see words.cpp); the others as GMime lists them.
  const auto raws = raw_headers(GMIME_OBJECT(impl_->message.get()), header);
  const bool words = std::any_of(raws.begin(), raws.end(),
                                 [](const std::string& r) { return r.find("=?") != std::string::npos; });
  if (!words) {
    walk(walk, g_mime_message_get_addresses(impl_->message.get(), type), 0);
    return out;
  }
  for (const auto& raw : raws) {
    InternetAddressList* list = internet_address_list_parse(nullptr, reencode_words(raw).c_str());
    walk(walk, list, 0);
    if (list) g_object_unref(list);
  }
  return out;
}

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
  shape.attachment = d && text::ascii_iequal(d, "attachment");
  const auto fn = part_param(obj, true, "filename");
  const auto nm = part_param(obj, false, "name");
  shape.named = (fn && !clean(*fn).empty()) || (nm && !clean(*nm).empty());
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

// The boundary that a header line declares: the value after its first "boundary=" in any letter case, quoted
// or not; empty when the line declares none.
std::string_view declared_boundary(std::string_view line) {
  for (std::size_t i = 0; i + 9 <= line.size(); ++i) {
    if ((line[i] | 0x20) != 'b' || !text::ascii_iequal(line.substr(i, 9), "boundary=")) continue;
    std::string_view value = line.substr(i + 9);
    if (value.starts_with('"')) {
      value.remove_prefix(1);
      return value.substr(0, value.find('"'));
    }
    return value.substr(0, value.find_first_of("; \t"));
  }
  return {};
}

// The offset of the line where the message's part number `max` begins (its body is part 0), or npos when
// it has no more parts than that. Every part after the body begins with a delimiter line: "--" and a boundary
// that a header line before it declared. One pass, linear in the bytes.
std::size_t part_limit(std::string_view raw, std::size_t max) {
  std::unordered_set<std::string_view> boundaries;
  std::size_t parts = 1;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t eol = raw.find('\n', at);
    const std::size_t next = eol == std::string_view::npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(at, next - at);
    while (!line.empty() &&
           (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.starts_with("--")) {
      if (!boundaries.empty() && boundaries.count(line.substr(2)) && ++parts > max) return at;
    } else if (line.size() > 9) {
      if (const std::string_view value = declared_boundary(line); !value.empty()) boundaries.insert(value);
    }
    at = next;
  }
  return std::string_view::npos;
}

// The offsets of the Content-Type headers that follow the first one of their header block (the message's
// header, a part's header after a delimiter line of a declared boundary, an attached message's header). GMime
// takes the last of two; RFC 2045 allows one, and readers take the first. One pass, linear in the bytes.
std::vector<std::size_t> later_content_types(std::string_view raw) {
  std::vector<std::size_t> later;
  std::unordered_set<std::string_view> boundaries;
  bool in_header = true;  // the line is in a header block
  bool seen = false;      // the block has had a Content-Type
  bool nested = false;    // that Content-Type is message/rfc822: a header block follows the empty line
  auto note_boundary = [&](std::string_view line) {
    if (const std::string_view value = declared_boundary(line); !value.empty()) boundaries.insert(value);
  };
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t eol = raw.find('\n', at);
    const std::size_t next = eol == std::string_view::npos ? raw.size() : eol + 1;
    std::string_view line = raw.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (at == 0 && line.starts_with("From ")) {
      at = next;  // the separator line of a mailbox file
      continue;
    }
    if (in_header) {
      if (line.empty()) {
        in_header = nested;
        seen = nested = false;
      } else if (line[0] == ' ' || line[0] == '\t') {
        note_boundary(line);
      } else if (const std::size_t colon = line.find(':'); colon == std::string_view::npos) {
        in_header = false;  // not a header line: the body begins
      } else {
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (text::ascii_iequal(name, "Content-Type")) {
          if (seen) {
            later.push_back(at);
          } else {
            seen = true;
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            nested = v.size() >= 14 && text::ascii_iequal(v.substr(0, 14), "message/rfc822");
          }
        }
        note_boundary(line);
      }
    } else if (line.starts_with("--") && !boundaries.empty()) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      const std::string_view rest = line.substr(2);
      if (boundaries.count(rest)) {
        in_header = true;
        seen = nested = false;
      }
    }
    at = next;
  }
  return later;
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
  // Of two Content-Type headers the first counts: the later ones are renamed before GMime sees them.
  if (const auto later = later_content_types(impl->raw); !later.empty()) {
    std::string renamed;
    renamed.reserve(impl->raw.size() + later.size() * 10);
    std::size_t from = 0;
    for (std::size_t at : later) {
      renamed.append(impl->raw, from, at - from);
      renamed += "X-Later-";
      from = at;
    }
    renamed.append(impl->raw, from, std::string::npos);
    impl->raw = std::move(renamed);
  }
  // A message of more parts than the reader lists is read up to its part number kMaxParts: its first parts
  // keep their numbers, and memory stays bounded whatever a sender put in.
  if (const std::size_t cut = part_limit(impl->raw, kMaxParts); cut != std::string::npos)
    impl->raw.resize(cut);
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

}  // namespace mime
