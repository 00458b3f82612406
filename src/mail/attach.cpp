// Attachments of received messages taken back by number: opened with the desktop's application, saved
// through the save dialog, or carried over into a draft made from the message.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "mail/attach.h"
#include "mail/read.h"
#include "mail/risky_extensions.h"
#include "store/contacts.h"
#include "store/files.h"
#include "store/store.h"

namespace mail {

asio::awaitable<error::Result<mime::Attachment>> get_attachment(model::MessageRef ref, std::uint64_t n) {
  auto raw = co_await fetch_raw(std::move(ref));
  if (!raw) co_return std::move(raw).error();
  auto parsed = mime::parse(std::move(raw->bytes));
  raw->bytes = std::string();
  if (!parsed) co_return error::MailError(error::Code::Unknown, "message not readable");
  co_return mime::attachment(*parsed, n);
}

bool risky(std::string_view filename) {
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
  gchar* type =
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), nullptr);
  std::string out = type ? type : "application/octet-stream";
  g_free(type);
  return out;
}

bool risky_content_type(std::string_view content_type) {
  const std::string type(content_type);
  return std::any_of(std::begin(kRiskyTypes), std::end(kRiskyTypes),
                     [&](const char* risky) { return g_content_type_is_a(type.c_str(), risky); });
}

bool risky(std::string_view filename, std::string_view data) {
  return risky(filename) || risky_content_type(desktop_content_type(filename, data));
}

asio::awaitable<error::Result<bool>> open_attachment(model::MessageRef ref, std::uint64_t n, Opener opener,
                                                     SaveDialog save_dialog) {
  auto att = co_await get_attachment(std::move(ref), n);
  if (!att) co_return std::move(att).error();
  if (risky(att->filename, att->data)) co_return co_await save_dialog(std::move(*att));

  auto file = files::write_temp(att->filename, att->data);
  if (!file) co_return std::move(file).error();
  att->data = std::string();
  // What the desktop is asked to open is the file as written: its own name decides once more.
  if (risky(file->filename().string())) co_return co_await save_dialog(std::move(*att));
  auto failed = co_await opener(std::move(*file));
  if (failed) co_return error::MailError(error::Code::Unknown, std::move(*failed));
  co_return true;
}

asio::awaitable<error::Result<bool>> save_attachment(model::MessageRef ref, std::uint64_t n,
                                                     SaveDialog save_dialog) {
  auto att = co_await get_attachment(std::move(ref), n);
  if (!att) co_return std::move(att).error();
  co_return co_await save_dialog(std::move(*att));
}

std::vector<model::OutgoingAttachment> draft_attachments(const model::MessageRef& ref,
                                                         const std::vector<mime::AttachmentEntry>& entries) {
  std::vector<model::OutgoingAttachment> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    model::OutgoingAttachment a;
    a.filename = entries[i].filename;
    a.size = entries[i].size;
    a.source = model::AttachmentSource{ref.account_id, ref.folder, ref.uid, i};
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string new_draft_id() {
  std::string h = store::random_hex32();
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  const auto nibble = static_cast<unsigned>(h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10);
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

asio::awaitable<error::Result<model::Draft>> open_draft(model::MessageRef ref) {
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
  if (!detail.references.empty()) d.references = std::move(detail.references);
  d.attachments = draft_attachments(ref, entries);
  d.server_ref = ref;
  d.updated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  co_return d;
}

}  // namespace mail
