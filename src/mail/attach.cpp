// Attachments of received messages taken back by number: opened with the desktop's application, saved
// through the save dialog, or carried over into a draft made from the message.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include "mail/attach.h"
#include "mail/read.h"
#include "mail/risky_extensions.h"
#include "mail/session.h"
#include "mail/structure.h"
#include "net/runtime.h"
#include "records/text.h"
#include "store/contacts.h"
#include "store/files.h"
#include "store/store.h"

namespace mail {

// Downloads the whole message, parses it and returns its attachment number n with its decoded data
// in memory.
asio::awaitable<error::Result<mime::Attachment>> get_attachment(model::MessageRef ref, std::uint64_t n) {
  auto raw = co_await fetch_raw(std::move(ref));
  if (!raw) co_return std::move(raw).error();
  auto parsed = mime::parse(std::move(raw->bytes));
  // The moved-from buffer is emptied so that nothing of the raw message stays held while the
  // parsed copy is used.
  raw->bytes = std::string();
  if (!parsed) co_return error::MailError(error::Code::Unknown, "message not readable");
  co_return mime::attachment(*parsed, n);
}

namespace {

// The whole file at once, on the pool for blocking work; an existing file is replaced only by a whole one.
asio::awaitable<error::Result<void>> write_file(std::string path, std::shared_ptr<const std::string> data) {
  auto write = [path = std::move(path), data = std::move(data)] {
    auto file = files::Replacement::open(path);
    // Any failure returns before commit, so only a fully written file is put in place.
    if (!file) return std::optional<error::Result<void>>(std::move(file).error());
    if (auto w = file->write(*data); !w) return std::optional<error::Result<void>>(std::move(w).error());
    return std::optional<error::Result<void>>(file->commit());
  };
  auto writing = net::blocking(std::move(write));
  std::optional<error::Result<void>> written = co_await std::move(writing);
  co_return std::move(*written);
}

error::MailError not_as_sent(std::string what) {
  return error::MailError(error::Code::Unknown, std::move(what));
}

// Base64 contents with characters that are not base64: what the decoder passes over is lost, so the file
// would not be the one that was sent.
error::MailError damaged(std::uint64_t invalid) {
  // Counts the characters the decoder skipped: 1 gives "1 character is not base64", 3 gives "3
  // characters are not base64".
  return not_as_sent("the attachment's base64 is damaged: " + std::to_string(invalid) +
                     (invalid == 1 ? " character is" : " characters are") + " not base64");
}

// The UID a FETCH response names before its body literal ("* 5 FETCH (UID 7 BODY[2] "), if it does.
std::optional<std::uint64_t> uid_in(std::string_view head) {
  // Upper-cased so that "uid" matches too; an occurrence counts only after "(" or a blank, so
  // "XUID 9" is passed over.
  const std::string upper = text::ascii_upper(head);
  for (std::size_t at = upper.find("UID "); at != std::string::npos; at = upper.find("UID ", at + 1)) {
    if (at == 0 || (upper[at - 1] != '(' && upper[at - 1] != ' ')) continue;
    std::size_t i = at + 4;
    std::uint64_t n = 0;
    const std::size_t start = i;
    // At most 11 digits are read, which an unsigned 64-bit value holds; an occurrence with no
    // digits moves the search on.
    while (i < upper.size() && upper[i] >= '0' && upper[i] <= '9' && i - start < 11)
      n = n * 10 + (upper[i++] - '0');
    if (i > start) return n;
  }
  return std::nullopt;
}

// Whether the item whose literal follows `head` is "BODY[<section>]" (no partial range).
bool names_section(std::string_view head, std::string_view section) {
  // Upper-casing the wanted section lets "2.mime" be compared with the item as named.
  const auto item = imap::body_item_ending(head);
  return item && !item->origin && item->section == text::ascii_upper(section);
}

// What a save takes from the server: the one body of the part asked for, decoded into the new file as it
// arrives, with what tells afterwards whether it came whole.
class Receipt {
 public:
  // Holds references: the place and file must outlive the receipt, which write_attachment keeps
  // within its own frame.
  Receipt(AttachmentPlace& place, files::Replacement& file, std::uint32_t uid)
      : place_(place), file_(file), uid_(uid) {}

  error::Result<bool> begin(std::string_view head) {
    // False for a literal of another item or, when the head names a UID, of another message, so it
    // is not taken as the attachment; a second matching literal is an error.
    if (!names_section(head, place_.section)) return false;
    if (const auto uid = uid_in(head); uid && *uid != uid_) return false;
    if (++literals_ > 1) return not_as_sent("the server sent the attachment more than once");
    return true;
  }
  error::Result<void> take(std::string_view chunk) {
    // encoded_ counts the bytes as sent; first_ keeps the first 128 of them for the size check in
    // finish.
    encoded_ += chunk.size();
    if (first_.size() < kProbe) first_.append(chunk.substr(0, kProbe - first_.size()));
    // last_ always ends with the latest bytes, at least min(encoded_, 128) of them: it is cut back
    // to 128 once it grows past 256.
    last_.append(chunk.size() > kProbe ? chunk.substr(chunk.size() - kProbe) : chunk);
    if (last_.size() > 2 * kProbe) last_.erase(0, last_.size() - kProbe);
    // Decoded bytes go straight into the file; write adds them to decoded_.
    return write(place_.decoder.step(chunk));
  }
  std::size_t literals() const { return literals_; }

  // The rest of the decoding, then the sizes: the encoded one the structure gave, and for base64 the decoded
  // one its lines promise.
  error::Result<void> finish() {
    if (auto w = write(place_.decoder.finish()); !w) return w;
    // Any character the decoder had to skip means the file differs from the one sent.
    if (const std::uint64_t invalid = place_.decoder.invalid()) return damaged(invalid);
    // Checked only when the structure gave a size: 998 bytes against 1000 fails as "the server
    // sent 998 bytes of the attachment's 1000".
    if (place_.octets && encoded_ != *place_.octets)
      return not_as_sent("the server sent " + std::to_string(encoded_) + " bytes of the attachment's " +
                         std::to_string(*place_.octets));
    // Above 256 bytes the first and last 128 do not overlap, and last_ surely holds 128, so the
    // tail taken below is whole.
    if (place_.base64 && encoded_ > 2 * kProbe) {
      const std::string_view tail = std::string_view(last_).substr(last_.size() - kProbe);
      const auto promised = structure::base64_size(encoded_, first_, tail);
      if (promised && *promised != decoded_)
        return not_as_sent("the attachment's base64 is damaged: " + std::to_string(decoded_) + " of " +
                           std::to_string(*promised) + " bytes could be decoded");
    }
    return {};
  }

 private:
  // Size of the start and end kept from the encoded stream for the base64 size check.
  static constexpr std::size_t kProbe = 128;
  error::Result<void> write(std::string_view bytes) {
    decoded_ += bytes.size();
    return file_.write(bytes);
  }
  AttachmentPlace& place_;
  files::Replacement& file_;
  std::uint32_t uid_;
  // Literals accepted by begin; zero after the fetch means the contents came some other way.
  std::size_t literals_ = 0;
  std::uint64_t encoded_ = 0, decoded_ = 0;
  std::string first_, last_;
};

}  // namespace

// Finds where attachment n lies in the message so that it can be streamed: the structure and each
// part's headers are fetched, rebuilt into a message without bodies and parsed. An empty result
// means streaming cannot be used.
asio::awaitable<error::Result<std::optional<AttachmentPlace>>> locate_attachment(model::MessageRef ref,
                                                                                 std::uint64_t n) {
  using Found = std::optional<AttachmentPlace>;
  std::vector<structure::Node> nodes;
  std::map<std::string, std::string> headers;
  {
    auto held = co_await session(ref.account_id);
    if (!held) co_return std::move(held).error();
    imap::Conn& conn = held->conn();
    if (auto sel = co_await conn.ensure(ref.folder); !sel) co_return std::move(sel).error();
    const std::string uid = std::to_string(ref.uid);
    auto fetched = co_await conn.fetch(uid, "(UID BODYSTRUCTURE)", true);
    if (!fetched) co_return std::move(fetched).error();
    const imap::Fetched* item = nullptr;
    for (const auto& f : *fetched)
      if (f.uid == ref.uid) item = &f;
    if (!item) co_return error::MailError(error::Code::Unknown, "message not found");
    if (!item->bodystructure || !structure::walk(*item->bodystructure, nodes)) co_return Found();
    std::string items = "(UID";
    // BODY.PEEK fetches the headers without setting the \Seen flag.
    for (const auto& node : nodes) items += " BODY.PEEK[" + node.header + "]";
    items += ")";
    auto r = co_await conn.run(imap::Cmd("UID FETCH " + uid + " " + items));
    if (auto* f = std::get_if<imap::Failure>(&r)) co_return imap::mail_error(std::move(*f));
    headers = structure::bodies(std::get<imap::Done>(r).responses, ref.uid);
  }  // released: the rest needs no server

  std::string bytes;
  // Headers only are rebuilt; after a successful parse the match check must pass, as p below
  // indexes both the parsed parts and the nodes.
  if (structure::hollow(nodes, headers) || !structure::rebuild(nodes, headers, {}, bytes)) co_return Found();
  auto parsed = mime::parse(std::move(bytes));
  if (!parsed || !structure::matches(*parsed, nodes)) co_return Found();
  const auto& parts = parsed->parts();
  auto head = mime::attachment(*parsed, n);
  if (!head) co_return std::move(head).error();
  const std::size_t p = parsed->lists().attachments[n];
  // A nested message or a multipart part has no single body to decode, so it is not streamed.
  if (parts[p].kind() == mime::Kind::Message || nodes[p].multipart) co_return Found();
  mime::Decoder decoder(parts[p]);
  if (!decoder.streams()) co_return Found();
  AttachmentPlace place{std::move(*head), nodes[p].section, std::move(decoder), std::nullopt, false};
  // octets stays empty unless the structure gave a size, and then finish compares against it.
  if (nodes[p].sized) place.octets = nodes[p].octets;
  place.base64 = nodes[p].encoding == "BASE64";
  co_return Found(std::move(place));
}

// Streams one part into a new file at path: the fetched literal is decoded chunk by chunk through
// the receipt, checked, and only then committed.
asio::awaitable<error::Result<void>> write_attachment(model::MessageRef ref, AttachmentPlace& place,
                                                      std::string path) {
  auto file = files::Replacement::open(path);
  if (!file) co_return std::move(file).error();
  Receipt receipt(place, *file, ref.uid);
  // The sink's callbacks capture the receipt by reference, which is valid because the fetch is
  // awaited within this frame.
  imap::BodySink sink{[&](std::string_view head, std::uint64_t) { return receipt.begin(head); },
                      [&](std::string_view chunk) { return receipt.take(chunk); }};
  // The result is kept outside the block so that the session is released before the result is
  // checked.
  std::optional<error::Result<std::vector<imap::Fetched>>> fetched;
  {
    auto held = co_await session(ref.account_id);
    if (!held) co_return std::move(held).error();
    imap::Conn& conn = held->conn();
    if (auto sel = co_await conn.ensure(ref.folder); !sel) co_return std::move(sel).error();
    auto r = co_await conn.fetch(std::to_string(ref.uid), "(UID BODY.PEEK[" + place.section + "])", true,
                                 std::move(sink));
    fetched.emplace(std::move(r));
  }
  if (!*fetched) co_return std::move(*fetched).error();
  const imap::Fetched* item = nullptr;
  for (const auto& f : **fetched)
    if (f.uid == ref.uid) item = &f;
  if (!item) co_return error::MailError(error::Code::Unknown, "message not found");
  if (receipt.literals() == 0) {
    // Not streamed: the contents came as a quoted string (or an empty literal), or not at all.
    if (!item->body) co_return not_as_sent("the server sent no contents for the attachment");
    // A body that arrived whole is passed through the same decoding and checks as a streamed one.
    if (auto w = receipt.take(*item->body); !w) co_return std::move(w).error();
  }
  if (auto done = receipt.finish(); !done) co_return std::move(done).error();
  // The file is put in place on the pool for blocking work (its sync may take a while).
  auto commit = [&file] { return std::optional<error::Result<void>>(file->commit()); };
  auto committing = net::blocking(std::move(commit));
  std::optional<error::Result<void>> committed = co_await std::move(committing);
  co_return std::move(*committed);
}

bool risky(std::string_view filename) {
  // Compares the extension of the cleaned-up filename against the list, as the name the file would
  // be written under.
  const std::string ext = files::extension(files::safe_filename(filename));
  return std::find(commands::RISKY_EXTENSIONS.begin(), commands::RISKY_EXTENSIONS.end(), ext) !=
         commands::RISKY_EXTENSIONS.end();
}

namespace {

// What the desktop must never open from mail, by content type; a subtype of one counts as the type.
constexpr const char* kRiskyTypes[] = {
    // pages a browser renders, with their scripts
    "text/html", "application/xhtml+xml", "image/svg+xml", "image/svg+xml-compressed",
    "application/x-mimearchive", "multipart/related", "application/vnd.ms-htmlhelp", "application/winhlp",
    "application/hta",
    // scripts and programs
    "application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
    "application/x-shellscript", "application/x-csh", "application/x-ms-dos-executable",
    "application/x-msdownload", "application/x-ms-ne-executable", "application/x-msdos-program",
    "application/x-bat", "application/javascript", "text/javascript", "application/x-javascript",
    "text/vbscript", "text/vbscript.encode", "application/x-perl", "text/x-python", "text/x-python3",
    "application/x-python-bytecode", "application/x-ruby", "application/x-php", "text/x-lua",
    "application/x-java-archive", "application/x-java-jnlp-file",
    // installers, packages and disk images
    "application/x-msi", "application/vnd.appimage", "application/x-iso9660-appimage",
    "application/vnd.flatpak", "application/vnd.flatpak.ref", "application/vnd.flatpak.repo",
    "application/vnd.snap", "application/vnd.debian.binary-package", "application/x-rpm",
    "application/vnd.android.package-archive", "application/x-apple-diskimage", "application/x-cd-image",
    "application/x-raw-disk-image",
    // shortcuts, desktop entries, settings that run something
    "application/x-desktop", "application/x-ms-shortcut", "application/x-mswinurl", "text/x-ms-regedit",
    "application/x-theme", "application/x-windows-themepack"};

// GIO sniffs a local file's first few kilobytes; this reads at least as far.
constexpr std::size_t kSniffBytes = 64 * 1024;

}  // namespace

std::string desktop_content_type(std::string_view filename, std::string_view data) {
  const std::string name = files::safe_filename(filename);
  const std::string_view head = data.substr(0, kSniffBytes);
  // GIO guesses from the name and at most the first 64 KiB; the string it returns is freed with
  // g_free, and none gives "application/octet-stream".
  gchar* type =
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
  std::string out = type ? type : "application/octet-stream";
  g_free(type);
  return out;
}

bool risky_content_type(std::string_view content_type) {
  const std::string type(content_type);
  // g_content_type_is_a also matches types that GIO counts as subtypes of a listed one.
  return std::any_of(std::begin(kRiskyTypes), std::end(kRiskyTypes),
                     [&](const char* risky) { return g_content_type_is_a(type.c_str(), risky); });
}

bool risky(std::string_view filename, std::string_view data) {
  // Risky when either the name or the type guessed from the name and contents says so.
  return risky(filename) || risky_content_type(desktop_content_type(filename, data));
}

asio::awaitable<error::Result<bool>> open_attachment(model::MessageRef ref, std::uint64_t n, Opener opener,
                                                     SaveDialog save_dialog) {
  auto att = co_await get_attachment(std::move(ref), n);
  if (!att) co_return std::move(att).error();
  // A risky attachment is never opened; the user is offered the save dialog instead.
  if (risky(att->filename, att->data)) co_return co_await save_dialog(std::move(*att));

  auto file = files::write_temp(att->filename, att->data);
  if (!file) co_return std::move(file).error();
  // The contents are on disk now and are dropped from memory before the desktop is asked to open
  // them.
  att->data = std::string();
  // What the desktop is asked to open is the file as written: its own name decides once more.
  if (risky(file->filename().string())) co_return co_await save_dialog(std::move(*att));
  auto failed = co_await opener(std::move(*file));
  // The opener gives an error text on failure, and nothing when the file was opened.
  if (failed) co_return error::MailError(error::Code::Unknown, std::move(*failed));
  co_return true;
}

asio::awaitable<error::Result<bool>> save_attachment(model::MessageRef ref, std::uint64_t n, SaveAs save_as) {
  auto place = co_await locate_attachment(ref, n);
  if (!place) co_return std::move(place).error();
  // The place goes into a shared pointer so that every copy of fill uses one decoder and stays
  // valid while save_as runs it.
  if (*place) {
    auto shared = std::make_shared<AttachmentPlace>(std::move(**place));
    std::string name = shared->head.filename;
    FillFile fill = [ref, shared](std::string path) {
      return write_attachment(ref, *shared, std::move(path));
    };
    co_return co_await save_as(std::move(name), std::move(fill));
  }
  // Without a streaming place the whole message is downloaded and the attachment taken from
  // memory.
  auto raw = co_await fetch_raw(std::move(ref));
  if (!raw) co_return std::move(raw).error();
  auto parsed = mime::parse(std::move(raw->bytes));
  raw->bytes = std::string();
  if (!parsed) co_return error::MailError(error::Code::Unknown, "message not readable");
  auto att = mime::attachment(*parsed, n);
  if (!att) co_return std::move(att).error();
  // Damaged base64 is refused before any file is written, as in the streamed path.
  if (const std::uint64_t invalid = parsed->parts()[parsed->lists().attachments[n]].invalid_base64())
    co_return damaged(invalid);
  auto data = std::make_shared<const std::string>(std::move(att->data));
  FillFile fill = [data](std::string path) { return write_file(std::move(path), data); };
  co_return co_await save_as(std::move(att->filename), std::move(fill));
}

std::vector<model::OutgoingAttachment> draft_attachments(const model::MessageRef& ref,
                                                         const std::vector<mime::AttachmentEntry>& entries) {
  std::vector<model::OutgoingAttachment> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    model::OutgoingAttachment a;
    a.filename = entries[i].filename;
    a.size = entries[i].size;
    // Each attachment records its message and its position i, so it can later be fetched by
    // number.
    a.source = model::AttachmentSource{ref.account_id, ref.folder, ref.uid, i};
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_draft_id() {
  std::string h = store::random_hex32();
  // Version 4 in the third group's first digit; the next line sets the variant, expecting
  // lower-case hex.
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  const auto nibble = static_cast<unsigned>(h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10);
  // The two low bits pick 8, 9, a or b: 'e' is 14, 14 & 3 = 2, giving 'a'.
  h[16] = kVariant[nibble & 3u];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::vector<std::string> recipient_texts(const std::vector<model::Address>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(contacts::format_contact(a));
  return out;
}

}  // namespace

// Turns a stored message into an editable draft with a new id, its addresses, subject, bodies and
// attachments by reference.
asio::awaitable<error::Result<model::Draft>> open_draft(model::MessageRef ref) {
  // ref is passed as a copy because the draft and its attachments use it below.
  auto raw = co_await fetch_raw(ref);
  if (!raw) co_return std::move(raw).error();
  auto parsed = mime::parse(std::move(raw->bytes));
  raw->bytes = std::string();
  if (!parsed) co_return error::MailError(error::Code::Unknown, "message not readable");
  model::MessageDetail detail = mime::detail(ref, *parsed, raw->flags);
  const auto entries = mime::all_attachments(*parsed);

  model::Draft d;
  d.id = new_draft_id();
  d.account_id = ref.account_id;
  d.from = detail.from ? detail.from->address : std::string();
  d.to = recipient_texts(detail.to);
  d.cc = recipient_texts(detail.cc);
  d.bcc = recipient_texts(detail.bcc);
  d.subject = std::move(detail.subject);
  d.html = detail.html.value_or(std::string());
  d.text = std::move(detail.text);
  d.in_reply_to = std::move(detail.in_reply_to);
  // Empty references leave the draft's own default.
  if (!detail.references.empty()) d.references = std::move(detail.references);
  d.attachments = draft_attachments(ref, entries);
  // Links the draft to the message it was opened from.
  d.server_ref = ref;
  // Time of the last change, in milliseconds since the Unix epoch.
  d.updated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  co_return d;
}

}  // namespace mail
