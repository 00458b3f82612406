// The mime part (src/mime/): reading and building messages on GMime, part lists, summaries and HTML to
// text. It may use records, store and net; not imap (the message-list lines from FETCH records are made in
// mail) and not smtp.
//
// Reading and building MIME messages.
//
// Reading: `parse` turns raw message bytes into a `Message`; `part_lists` is the one place that decides which
// parts make the HTML body, the text body and the attachments (attachment numbers are stored in drafts and in
// the body cache, so its numbering never changes); `detail` makes the reader's `model::MessageDetail`;
// `attachment` and `all_attachments` take attachment numbers back.
//
// Building: `build` writes a draft as one RFC 5322 message (UTF-8 text, 7-bit transfer encodings, CRLF line
// ends) from already loaded attachments, each in base64 so that it arrives byte for byte.
//
// GMime: every function that touches GMime calls `init()` first (idempotent). A `Message` and its `Part`s
// belong to one thread at a time. The small text functions (`clean`, `bracket`, ...) are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.h"
#include "records/model.h"

struct _GMimeObject;

namespace mime {

// Initialises GMime once per process; later calls do nothing. Safe to call from any thread.
void init();

// ---- parsed messages ----

// What a part is, for the body and attachment rules.
enum class Kind : std::uint8_t {
  Text,       // text/* other than text/html (also a part without Content-Type)
  Html,       // text/html
  Message,    // message/rfc822 (an embedded message; its inside is not walked)
  Multipart,  // multipart/*
  Binary,     // anything else
};

// One part of a parsed message: a light handle, valid while its Message lives.
class Part {
 public:
  Kind kind() const { return kind_; }
  // The raw Content-ID header, if any (unfolded, as the parser read it).
  std::optional<std::string> content_id() const;
  // The decoded contents (transfer encoding undone; for an embedded message, the message's bytes with the
  // line ends of the message around it).
  std::string bytes() const;
  // Their length, counted without keeping them in memory.
  std::uint64_t size() const;
  // A text part's contents as UTF-8: the declared charset converted (an unknown or wrong one falls back to
  // UTF-8 when the bytes are valid UTF-8, else to windows-1252).
  std::string text() const;
  // How many characters of base64 contents are neither base64 nor white space: the decoder passes over
  // them, so the bytes are not those that were sent. 0 for contents in any other encoding.
  std::uint64_t invalid_base64() const;

 private:
  friend class Message;
  friend class Decoder;
  friend std::string content_type(const Part&);
  friend std::string filename(const Part&, std::uint64_t);
  friend struct PartAccess;
  _GMimeObject* obj_ = nullptr;
  Kind kind_ = Kind::Binary;
  bool crlf_ = true;  // the message's line ends, for writing out an embedded message
};

// The part numbers (indexes into Message::parts()) that make the HTML body, the text body and the
// attachments.
struct PartLists {
  std::vector<std::size_t> html_body;
  std::vector<std::size_t> text_body;
  std::vector<std::size_t> attachments;  // attachment number n is attachments[n]

  bool operator==(const PartLists&) const = default;
};

// A parsed message. Move-only; owns its GMime objects and its bytes.
class Message {
 public:
  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();

  // Every part in depth-first order, the whole message's body first; the inside of embedded messages is not
  // listed. Multipart containers nested deeper than 64 levels are left out with everything below them.
  const std::vector<Part>& parts() const;
  const PartLists& lists() const;

  // Header questions. Texts are decoded UTF-8; absent when the header is missing.
  std::optional<std::string> subject() const;
  std::optional<std::string> message_id() const;  // the id as the parser read it (else the raw value)
  std::vector<std::string> id_list(const char* header) const;  // In-Reply-To or References ids, unbracketed
  // Seconds since the Unix epoch of the Date header (its zone applied); none when missing or unreadable.
  std::optional<std::int64_t> date() const;
  // From, To, Cc, Bcc or Reply-To: groups flattened in order.
  struct RawAddress {
    std::optional<std::string> name;
    std::optional<std::string> address;
  };
  std::vector<RawAddress> addresses(const char* header) const;

  struct Impl;

 private:
  friend error::Result<Message> parse(std::string raw);
  explicit Message(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A message is read up to this many parts (its body and the parts below it, in order): the parts after
// them are left out, so a message of 100,000 parts opens with its first attachments listed.
inline constexpr std::size_t kMaxParts = 25000;

// The parser with its default settings. Fails only with "unknown", "message not readable". The message keeps
// `raw` and the parser reads it in place: pass the bytes with std::move when they are not needed afterwards.
error::Result<Message> parse(std::string raw);

// The one function that sorts a message's parts into HTML body, text body and attachments. The numbering it
// gives is stored in drafts and in the body cache: never change it. The rules are those of the JMAP body
// structure (RFC 8621 section 4.1.4), except that an inline image, audio or video part is always listed as an
// attachment as well, so that no part is ever lost from view; a body part that an outer alternative leaves
// without a list becomes an attachment. `shapes[0]` is the message's body; each shape lists the numbers of
// the parts directly below it (multiparts only).
struct PartShape {
  Kind kind = Kind::Binary;
  std::string type;         // lower-case "type/subtype"
  bool attachment = false;  // Content-Disposition: attachment
  bool named = false;       // has a file name or a name parameter
  std::vector<std::size_t> children;
  bool has_id = false;     // has a Content-ID (HTML can show it inline)
  std::uint64_t size = 0;  // its decoded size (for `lists_attachments`)
};
PartLists part_lists(const std::vector<PartShape>& shapes);

// The largest image the reader puts into the HTML as a "data:" URL.
inline constexpr std::uint64_t INLINE_MAX = 4'999'999;

// Whether the reader lists an attachment for a message of these shapes: the one rule of the message list's
// attachment mark. Every attachment of `part_lists` counts, except in a message with an HTML body an image
// with a Content-ID of at most INLINE_MAX bytes, which the reader shows inside the HTML that refers to it.
bool lists_attachments(const std::vector<PartShape>& shapes);

// ---- reading ----

// Lower-case "type/subtype"; "text/plain", "message/rfc822" or "application/octet-stream" without a header.
std::string content_type(const Part& part);
// Content-Disposition filename, else Content-Type name (both cleaned), else "nachricht-{n+1}.eml" for an
// embedded message and "anhang-{n+1}" for any other part. Never empty.
std::string filename(const Part& part, std::uint64_t n);

// The text of a text-body part: a plain-text part's text, an HTML part converted to plain text.
std::string body_text(const Part& part);

// HTML to plain text: tags removed, script/style/head contents dropped, block elements on their own lines,
// white space collapsed outside <pre>, character references decoded. Linear in the input.
std::string html_to_text(std::string_view html);
// Plain text as preformatted HTML: & < > escaped inside <pre style="white-space:pre-wrap;font:inherit">.
std::string text_to_html(std::string_view text);

// The pattern of HTML that loads content from other servers (src/srcset/background/poster attributes, CSS
// url() and @import with http:, https: or protocol-relative addresses). Compiled once, on first use.
struct RemotePattern {
  bool search(std::string_view html) const;
};
extern const RemotePattern REMOTE;

// Inline images: the HTML grows by at most this many bytes in total from "data:" URLs.
inline constexpr std::size_t INLINE_BUDGET = 32u << 20;
// A message with thousands of image parts: at most this many images are put into the HTML (the others stay in
// the attachment list), and at most this many attachments carry a preview.
inline constexpr std::size_t INLINE_IMAGES = 1000;
inline constexpr std::size_t PREVIEWS = 100;

// The reader's view of a parsed message. Never fails. Drop the Message once the view is made: with a large
// message that keeps the peak of "parse, view, write its JSON" low.
// "date" is the Date header's instant; without a usable one the message's arrival (its INTERNALDATE, seconds
// since the Unix epoch) when given, else the current time.
model::MessageDetail detail(const model::MessageRef& ref, const Message& message,
                            const std::set<std::string>& flags,
                            std::optional<std::int64_t> arrival = std::nullopt);

// The parts of a message rebuilt from its structure whose contents were left out, by part number, with their
// decoded sizes; and, filled by `detail`, the absent parts whose contents the view would have read (a body,
// an image it inlines, an attachment's preview). The view takes an absent part's size from here and leaves
// out what its contents would have given: it is the message's own view once `wanted` comes back empty.
struct Absent {
  std::map<std::size_t, std::uint64_t> sizes;
  std::set<std::size_t> wanted;
};
model::MessageDetail detail(const model::MessageRef& ref, const Message& message,
                            const std::set<std::string>& flags, Absent& absent,
                            std::optional<std::int64_t> arrival = std::nullopt);

// One decoded attachment, received or to be sent.
struct Attachment {
  std::string filename;
  std::string content_type;  // lower-case "type/subtype"
  std::string data;
  // The other Content-Type parameters a received part came with (charset, format, ...; names lower-case,
  // "name" left out: the file name travels apart), in their order. None for a local file.
  std::vector<std::pair<std::string, std::string>> params = {};

  bool operator==(const Attachment&) const = default;
};

// The transfer decoding of one part's contents, piece by piece, exactly as the parser decodes them whole
// (`Part::bytes`): base64 and quoted-printable are undone, 7bit, 8bit, binary and a missing or unknown
// encoding pass through. Uuencoded contents are not decoded here (`streams()` is false).
class Decoder {
 public:
  explicit Decoder(const Part& part);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();
  // Whether the part's encoding is one this decoder undoes piece by piece.
  bool streams() const;
  // The decoded bytes of the next piece of encoded contents; valid until the next call.
  std::string_view step(std::string_view encoded);
  // What the last pieces still held back.
  std::string_view finish();
  // How many characters of the base64 pieces so far were neither base64 nor white space (see
  // Part::invalid_base64); 0 for any other encoding.
  std::uint64_t invalid() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::string out_;
};

// Attachment number n, or "unknown", "attachment not found".
error::Result<Attachment> attachment(const Message& message, std::uint64_t n);

struct AttachmentEntry {
  std::string filename;
  std::uint64_t size = 0;

  bool operator==(const AttachmentEntry&) const = default;
};
// Every attachment in number order, inline images included.
std::vector<AttachmentEntry> all_attachments(const Message& message);

// ---- header text rules ----

// Characters below U+0020 and U+007F..U+009F become spaces; Unicode white space trimmed at both ends.
std::string clean(std::string_view text);
// Trimmed, leading '<'s and trailing '>'s removed; none when nothing remains, else "<rest>".
std::optional<std::string> bracket(std::string_view text);
// Trimmed, leading '<'s and trailing '>'s removed (possibly empty).
std::string unbracket(std::string_view text);
// bracket() of each, those that give nothing dropped.
std::vector<std::string> ids(const std::vector<std::string>& texts);

// A parsed address as a model::Address: none without a usable address; the name absent when missing, blank
// or equal to the address.
std::optional<model::Address> address(const Message::RawAddress& raw);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
std::string date_text(std::chrono::system_clock::time_point t);
std::string date_text_seconds(std::int64_t unix_seconds);
// An IMAP INTERNALDATE ("5-Mar-2024 10:20:30 +0100", English month names in any case, surrounding blanks
// ignored) as seconds since the Unix epoch; none when it does not match.
std::optional<std::int64_t> internaldate(std::string_view text);

// ---- building ----

// The content type for a local file name, from a fixed table of 28 extensions; "application/octet-stream"
// otherwise.
std::string guess_type(std::string_view name);

// The addresses of recipient lines: every piece of contacts::split_recipients with its display name and bare
// address. Nothing is dropped or validated.
std::vector<model::Address> out_list(const std::vector<std::string>& lines);

// The draft as message bytes: From, Subject, Message-ID, Date, To, Cc, Bcc (only with include_bcc),
// In-Reply-To, References; a text and an HTML alternative; the attachments after them. No control character
// of a name, address, subject, file name or id reaches a header line. Fails only when writing fails
// ("unknown").
error::Result<std::string> build(const model::Draft& draft, const model::Identity& identity,
                                 const std::vector<Attachment>& attachments, bool include_bcc);

}  // namespace mime
