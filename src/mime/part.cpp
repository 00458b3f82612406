// A part's contents: the decoded bytes, their length and a text part's text in UTF-8.
#include <cstring>
#include <mutex>

#include "mime/gmime_part.h"
#include "mime/handles.h"
#include "records/text.h"

namespace mime {

// Returns the bytes unchanged when they are valid UTF-8 and passes them through repair_utf8
// otherwise; a null pointer gives an empty string.
std::string utf8(const char* s) {
  if (!s) return {};
  const std::size_t n = std::strlen(s);
  if (g_utf8_validate(s, static_cast<gssize>(n), nullptr)) return std::string(s, n);
  return text::repair_utf8(std::string_view(s, n));
}

// Keeps "absent" apart from "present but empty": only a null pointer gives nullopt.
std::optional<std::string> opt_utf8(const char* s) {
  if (!s) return std::nullopt;
  return utf8(s);
}

// Only a multipart with no child parts and a non-empty prologue qualifies; an empty prologue
// counts as none, so such a part reads as empty rather than as text.
const char* lone_prologue(GMimeObject* obj) {
  if (!GMIME_IS_MULTIPART(obj) || g_mime_multipart_get_count(GMIME_MULTIPART(obj)) != 0) return nullptr;
  const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(obj));
  return prologue && *prologue ? prologue : nullptr;
}

namespace {

// Feeds the decoded contents of a leaf part to `sink` in chunks.
template <class Sink>
void decode_part(GMimePart* part, Sink&& sink) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw) return;
  // Rewinds first, so each call reads from the start whatever position an earlier read left the
  // shared stream at.
  g_mime_stream_reset(raw);
  Owned<GMimeStream> filtered(g_mime_stream_filter_new(raw));
  switch (g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_UUENCODE: {
      // GMime 3.2.13's uudecoder drops lines when a read ends between a CR and its LF (a 251,141-byte file
      // came out as 197,769 bytes): the line ends are made LF before it sees them.
      Owned<GMimeFilter> unix_ends(g_mime_filter_dos2unix_new(FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), unix_ends.get());
      Owned<GMimeFilter> decoder(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_UUENCODE, FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
      break;
    }
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: {
      Owned<GMimeFilter> decoder(g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(content), FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
      break;
    }
    // For any other encoding no filter is added and the raw bytes are read as they are.
    default:
      break;
  }
  // The buffer is reused for every chunk, so a sink must copy what it keeps before returning.
  char buf[65536];
  for (;;) {
    const ssize_t got = g_mime_stream_read(filtered.get(), buf, sizeof buf);
    // End of stream (0) and a read error (negative) both stop the loop, and the chunks already
    // passed to the sink stand.
    if (got <= 0) break;
    sink(std::string_view(buf, static_cast<std::size_t>(got)));
  }
  // Rewinds again, leaving the stream at its start for the next reader.
  g_mime_stream_reset(raw);
}

// Characters of base64 contents that are neither of its alphabet, its padding nor white space.
std::uint64_t not_base64(std::string_view encoded) {
  // Counts byte by byte, so each byte of a multi-byte sequence counts once: "QUJD\r\n!é" gives 3.
  std::uint64_t n = 0;
  for (char c : encoded) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!ok) ++n;
  }
  return n;
}

// Serializes the whole object into a memory stream with the chosen line ends and copies the result
// out; the stream is released when `mem` goes out of scope.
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

}  // namespace

void init() {
  static std::once_flag once;
  // call_once runs g_mime_init a single time even when several threads call init together.
  std::call_once(once, [] { g_mime_init(); });
}

// The header value as written, angle brackets included; nullopt when the part has no Content-ID.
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
        // A length that is zero or negative reserves nothing and leaves the string to grow as it
        // appends.
        if (len > 0) {
          const bool b64 = g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64;
          // For 1000 encoded Base64 bytes this reserves 1000 / 4 * 3 + 3 = 753; other encodings
          // reserve the encoded length, which decoding does not exceed.
          out.reserve(static_cast<std::size_t>(b64 ? len / 4 * 3 + 3 : len));
        }
      }
    }
    decode_part(GMIME_PART(obj_), [&](std::string_view chunk) { out.append(chunk); });
    return out;
  }
  if (GMIME_IS_MESSAGE_PART(obj_)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj_));
    // An attached message is re-serialized with the same line ends as the containing message.
    return inner ? object_bytes(GMIME_OBJECT(inner), crlf_) : std::string();
  }
  if (const char* prologue = lone_prologue(obj_)) return prologue;
  // A multipart that has child parts has no bytes of its own.
  return {};
}

std::uint64_t Part::size() const {
  if (GMIME_IS_PART(obj_)) {
    std::uint64_t n = 0;
    // Decodes the whole content to count it without keeping it, so every call costs a full decode.
    decode_part(GMIME_PART(obj_), [&](std::string_view chunk) { n += chunk.size(); });
    return n;
  }
  if (GMIME_IS_MESSAGE_PART(obj_)) return bytes().size();
  if (const char* prologue = lone_prologue(obj_)) return std::strlen(prologue);
  return 0;
}

// Reads the raw, still encoded stream rather than the filtered one; zero for every part that is
// not a Base64 leaf.
std::uint64_t Part::invalid_base64() const {
  if (!GMIME_IS_PART(obj_)) return 0;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj_));
  if (!content || g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) return 0;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw) return 0;
  g_mime_stream_reset(raw);
  std::uint64_t n = 0;
  char buf[65536];
  for (;;) {
    const ssize_t got = g_mime_stream_read(raw, buf, sizeof buf);
    if (got <= 0) break;
    n += not_base64(std::string_view(buf, static_cast<std::size_t>(got)));
  }
  g_mime_stream_reset(raw);
  return n;
}

std::string Part::text() const {
  const char* charset = g_mime_object_get_content_type_parameter(obj_, "charset");
  // A missing charset parameter is passed on as an empty name.
  return charset_text(bytes(), charset ? charset : "");
}

struct Decoder::State {
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
  // Decoder state for GMime's step-wise decoding, set up only when `decodes` is true.
  GMimeEncoding codec{};
  bool decodes = false;
  // False for uuencode, which step does not decode; callers check streams() before relying on
  // step.
  bool streams = true;
  // Running count of non-Base64 characters seen by step.
  std::uint64_t invalid = 0;
};

Decoder::Decoder(const Part& part) : state_(std::make_unique<State>()) {
  // Parts that are not leaves keep the default encoding and so pass through unchanged.
  if (GMIME_IS_PART(part.obj_)) state_->encoding = g_mime_part_get_content_encoding(GMIME_PART(part.obj_));
  switch (state_->encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      state_->decodes = true;
      g_mime_encoding_init_decode(&state_->codec, state_->encoding);
      break;
    case GMIME_CONTENT_ENCODING_UUENCODE:
      state_->streams = false;
      break;
    default:
      break;
  }
}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

bool Decoder::streams() const {
  return state_->streams;
}

std::string_view Decoder::step(std::string_view encoded) {
  // Pass-through returns the caller's own view, not a copy in out_.
  if (!state_->decodes) return encoded;
  if (state_->encoding == GMIME_CONTENT_ENCODING_BASE64) state_->invalid += not_base64(encoded);
  // out_ is reused; a view returned by step or finish stays valid only until the next call to
  // either.
  out_.resize(g_mime_encoding_outlen(&state_->codec, encoded.size()) + 16);
  const std::size_t n = g_mime_encoding_step(&state_->codec, encoded.data(), encoded.size(), out_.data());
  return std::string_view(out_.data(), n);
}

// Emits what the decoder still buffers from the last incomplete group; call it once, after the
// last step.
std::string_view Decoder::finish() {
  if (!state_->decodes) return {};
  out_.resize(g_mime_encoding_outlen(&state_->codec, 0) + 16);
  // Gives flush a valid pointer for its zero-length input.
  static const char kNothing[1] = {0};
  const std::size_t n = g_mime_encoding_flush(&state_->codec, kNothing, 0, out_.data());
  return std::string_view(out_.data(), n);
}

std::uint64_t Decoder::invalid() const {
  return state_->invalid;
}

std::string body_text(const Part& part) {
  // HTML parts are turned into plain text; every other kind returns its text unchanged.
  if (part.kind() == Kind::Html) return html_to_text(part.text());
  return part.text();
}

}  // namespace mime
