// Building messages with GMime: UTF-8 text, 7-bit transfer encodings, CRLF line ends; attachments in base64,
// so that they arrive byte for byte.
#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mime/handles.h"
#include "mime/mime.h"
#include "records/address.h"
#include "records/text.h"
#include "store/store.h"

namespace mime {

namespace {

constexpr std::string_view kHtmlPrefix =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body "
    "style=\"font-family:-apple-system,'Segoe "
    "UI',Roboto,sans-serif;font-size:14px;line-height:1.5\">";
constexpr std::string_view kHtmlSuffix = "</body></html>";

// Whether text holds a C0 control, DEL or a C1 control (U+0080..U+009F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// An address for a header: controls and white space removed (clean() then dropping blanks).
std::string header_address(std::string_view text) {
  std::string out;
  for (char c : clean(text))
    if (c != ' ') out += c;
  return out;
}

// CRLF and lone CR as LF; the writer turns every LF into CRLF.
std::string unix_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The most octets a line may hold on the wire, its line end not counted (RFC 5321 4.5.3.1.6).
constexpr std::size_t kMaxLine = 998;

// Whether a line of `bytes` is longer than kMaxLine, the last line counted also when it has no line end (a
// CR before the LF is part of the line end).
bool has_long_line(std::string_view bytes) {
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::size_t len = end - start;
    if (end < bytes.size() && len > 0 && bytes[end - 1] == '\r') --len;
    if (len > kMaxLine) return true;
    start = end + 1;
  }
  return false;
}

// After the builder chose the transfer encodings: a body part left unencoded that has a line over kMaxLine
// octets is encoded after all, text as quoted-printable and anything else as base64. The builder's 7-bit
// pass does not measure a last line without a line end, so a one-line HTML document or a text whose long
// last line has no line end would otherwise leave as it is.
void encode_long_lines(const std::vector<GMimePart*>& long_parts) {
  for (GMimePart* part : long_parts) {
    switch (g_mime_part_get_content_encoding(part)) {
      case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      case GMIME_CONTENT_ENCODING_BASE64:
      case GMIME_CONTENT_ENCODING_UUENCODE:
        continue;
      default:
        break;
    }
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const bool text = type && g_mime_content_type_is_type(type, "text", "*");
    g_mime_part_set_content_encoding(
        part, text ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE : GMIME_CONTENT_ENCODING_BASE64);
  }
}

void set_content(GMimePart* part, std::string_view bytes) {
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Owned<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

GMimePart* text_part(const char* subtype, std::string_view utf8) {
  GMimePart* part = GMIME_PART(g_mime_text_part_new_with_subtype(subtype));
  set_content(part, utf8);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  return part;
}

bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" of an attachment to send: message/* and multipart/* (which would make the builder treat the
// bytes as structure) and anything that is not two tokens go out as application/octet-stream.
std::pair<std::string, std::string> outgoing_type(std::string_view type) {
  const std::pair<std::string, std::string> fallback{"application", "octet-stream"};
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return fallback;
  std::string t(type.substr(0, slash)), s(type.substr(slash + 1));
  if (t.empty() || s.empty()) return fallback;
  for (char c : t + s)
    if (!token_char(c)) return fallback;
  t = text::ascii_lower(t);
  s = text::ascii_lower(s);
  if (t == "message" || t == "multipart") return fallback;
  return {t, s};
}

bool has_non_ascii(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The Content-Type parameters of an attachment that goes out under its own type: the received ones a header
// can carry (a token as name, a value without control characters; CR or LF would start a header line of their
// own). A text without a declared charset gains "utf-8" when its bytes are UTF-8 beyond ASCII; plain ASCII
// needs no claim, and other bytes are not guessed at (a wrong claim garbles more than none).
void set_type_params(GMimePart* part, const Attachment& a, std::string_view type) {
  bool charset = false;
  for (const auto& [name, value] : a.params) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char) || has_control(value)) continue;
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), name.c_str(), value.c_str());
    charset = charset || name == "charset";
  }
  if (type == "text" && !charset && has_non_ascii(a.data) &&
      g_utf8_validate_len(a.data.data(), a.data.size(), nullptr))
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
}

void add_addresses(GMimeMessage* msg, GMimeAddressType type, const std::vector<model::Address>& list) {
  InternetAddressList* target = g_mime_message_get_addresses(msg, type);
  for (const auto& a : list) {
    const std::string name = a.name ? clean(*a.name) : std::string();
    const std::string addr = header_address(a.address);
    Owned<InternetAddress> ia(
        internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), addr.c_str()));
    internet_address_set_charset(ia.get(), "utf-8");
    internet_address_list_add(target, ia.get());
  }
}

// The same address, but for blanks around it and the case of its letters.
bool same_address(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  a = trim(a);
  b = trim(b);
  return text::ascii_iequal(a, b);
}

std::string hyphenated_uuid() {
  const std::string h = store::random_hex32();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// A message id for In-Reply-To or References: unbracketed; none when empty or when it holds a control
// character (it would break the header line).
std::optional<std::string> header_id(std::string_view text) {
  std::string id = unbracket(text);
  if (id.empty() || has_control(id)) return std::nullopt;
  return id;
}

}  // namespace

std::vector<model::Address> out_list(const std::vector<std::string>& lines) {
  std::vector<model::Address> out;
  for (const auto& line : lines)
    for (const auto& piece : contacts::split_recipients(line))
      out.push_back(model::Address{contacts::display_name(piece), contacts::bare_address(piece)});
  return out;
}

error::Result<std::string> build(const model::Draft& draft, const model::Identity& identity,
                                 const std::vector<Attachment>& attachments, bool include_bcc) {
  init();
  const std::string sender = header_address(identity.address);
  std::string domain;
  if (const auto at = identity.address.rfind('@'); at != std::string::npos) {
    for (char c : header_address(std::string_view(identity.address).substr(at + 1)))
      if (c != '<' && c != '>') domain += c;
  }
  if (domain.empty()) domain = "localhost";

  Owned<GMimeMessage> msg(g_mime_message_new(FALSE));
  GMimeObject* obj = GMIME_OBJECT(msg.get());

  // A name that only repeats the address (an account set up without a name) is left out: the header says
  // the address once.
  const bool named = !identity.name.empty() && !same_address(identity.name, identity.address);
  add_addresses(msg.get(), GMIME_ADDRESS_TYPE_FROM,
                {model::Address{named ? std::optional(identity.name) : std::nullopt, sender}});
  g_mime_message_set_subject(msg.get(), clean(draft.subject).c_str(), "utf-8");
  g_mime_message_set_message_id(msg.get(), (hyphenated_uuid() + "@" + domain).c_str());
  {
    GDateTime* now = g_date_time_new_now_utc();
    GDateTime* whole = g_date_time_new_from_unix_utc(g_date_time_to_unix(now));
    g_mime_message_set_date(msg.get(), whole);
    g_date_time_unref(whole);
    g_date_time_unref(now);
  }
  if (!draft.to.empty()) add_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO, out_list(draft.to));
  if (!draft.cc.empty()) add_addresses(msg.get(), GMIME_ADDRESS_TYPE_CC, out_list(draft.cc));
  if (include_bcc && !draft.bcc.empty())
    add_addresses(msg.get(), GMIME_ADDRESS_TYPE_BCC, out_list(draft.bcc));
  if (draft.in_reply_to) {
    if (const auto id = header_id(*draft.in_reply_to))
      g_mime_object_set_header(obj, "In-Reply-To", ("<" + *id + ">").c_str(), "utf-8");
  }
  if (draft.references) {
    std::string refs;
    for (const auto& r : *draft.references) {
      if (const auto id = header_id(r)) {
        if (!refs.empty()) refs += ' ';
        refs += "<" + *id + ">";
      }
    }
    if (!refs.empty()) g_mime_object_set_header(obj, "References", refs.c_str(), "utf-8");
  }

  // The parts with a line too long to go out unencoded (the message holds a reference to each).
  std::vector<GMimePart*> long_parts;
  // The attachments' parts (held by the message).
  std::vector<GMimePart*> attachment_parts;
  // Bodies: text and HTML as alternatives.
  Owned<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  {
    const std::string plain = unix_newlines(draft.text.value_or(std::string()));
    Owned<GMimePart> text(text_part("plain", plain));
    if (has_long_line(plain)) long_parts.push_back(text.get());
    std::string doc;
    doc.reserve(kHtmlPrefix.size() + draft.html.size() + kHtmlSuffix.size());
    doc += kHtmlPrefix;
    doc += draft.html;
    doc += kHtmlSuffix;
    doc = unix_newlines(doc);
    Owned<GMimePart> html(text_part("html", doc));
    if (has_long_line(doc)) long_parts.push_back(html.get());
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(text.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
  }
  if (attachments.empty()) {
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(alternative.get()));
  } else {
    Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
    for (const auto& a : attachments) {
      const auto [type, subtype] = outgoing_type(a.content_type);
      Owned<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
      // A replaced type drops the parameters that belonged to the old one.
      const std::string given = text::ascii_lower(a.content_type);
      if (given == type + "/" + subtype) set_type_params(part.get(), a, type);
      Owned<GMimeContentDisposition> disp(g_mime_content_disposition_new());
      g_mime_content_disposition_set_disposition(disp.get(), "attachment");
      g_mime_content_disposition_set_parameter(disp.get(), "filename", clean(a.filename).c_str());
      if (GMimeParam* param = g_mime_param_list_get_parameter(
              g_mime_content_disposition_get_parameters(disp.get()), "filename"))
        g_mime_param_set_charset(param, "utf-8");
      g_mime_object_set_content_disposition(GMIME_OBJECT(part.get()), disp.get());
      set_content(part.get(), a.data);
      attachment_parts.push_back(part.get());
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
  }
  g_mime_object_encode(obj, GMIME_ENCODING_CONSTRAINT_7BIT);
  encode_long_lines(long_parts);
  // An attachment is a file: whatever its type and bytes, it goes out in base64. The 7-bit pass would leave
  // text-like contents unencoded (or quoted-printable for text/*), and the CRLF writing then changes their
  // line ends; base64 keeps every byte.
  for (GMimePart* part : attachment_parts)
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);

  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  Owned<GMimeStream> out(g_mime_stream_mem_new());
  errno = 0;
  const ssize_t written = g_mime_object_write_to_stream(obj, format, out.get());
  const int err = errno;
  g_mime_format_options_free(format);
  if (written < 0)
    return error::MailError(error::Code::Unknown,
                            err ? std::strerror(err) : "the message could not be written");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace mime
