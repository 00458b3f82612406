// Attachments of received messages taken back by number: opened with the desktop's application, saved
// through the save dialog, or carried over into a draft made from the message.

#include <algorithm>
#include <chrono>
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

asio::awaitable<error::Result<bool>> open_attachment(model::MessageRef ref, std::uint64_t n, Opener opener,
                                                     SaveDialog save_dialog) {
  auto att = co_await get_attachment(std::move(ref), n);
  if (!att) co_return std::move(att).error();
  if (risky(att->filename)) co_return co_await save_dialog(std::move(*att));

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
