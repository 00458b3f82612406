// Saving a draft in the account's Drafts folder: the whole message (Bcc included) appended with \Draft \Seen,
// located by APPENDUID or by its Message-ID, and only then the previous server copy deleted.

#include <algorithm>
#include <utility>

#include "mail/flags.h"
#include "mail/folders.h"
#include "mail/save_draft.h"
#include "mail/send.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "store/accounts.h"

namespace mail {

namespace {

// The Message-ID of built message bytes as the parser reads it (without angle brackets), taken from the
// header block alone so that the attachments are not parsed a second time. None when the message has none.
error::Result<std::optional<std::string>> built_message_id(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  std::string header = end == std::string::npos ? bytes : bytes.substr(0, end + 4);
  auto parsed = mime::parse(std::move(header));
  if (!parsed) return std::move(parsed).error();
  auto id = parsed->message_id();
  if (id && id->empty()) id.reset();
  return id;
}

bool takes_content_from(const model::Draft& draft, const model::MessageRef& ref) {
  return std::any_of(draft.attachments.begin(), draft.attachments.end(), [&](const auto& a) {
    return !a.path && a.source && a.source->account_id == ref.account_id && a.source->folder == ref.folder &&
           a.source->uid == ref.uid;
  });
}

// Points the draft at its new server copy: every attachment is now the copy's attachment at its position.
void point_at_copy(model::Draft& draft, const std::optional<model::MessageRef>& copy) {
  draft.server_ref = copy;
  if (!copy) return;
  for (std::size_t i = 0; i < draft.attachments.size(); ++i) {
    auto& a = draft.attachments[i];
    a.path.reset();
    a.source = model::AttachmentSource{copy->account_id, copy->folder, copy->uid, i};
  }
}

}  // namespace

asio::awaitable<error::Result<model::Draft>> save_draft(model::Draft draft) {
  auto account = accounts::get(draft.account_id);
  if (!account) co_return std::move(account).error();

  auto find = special_folder(account->id, model::SpecialUse::Drafts);
  auto found = co_await std::move(find);
  if (!found) co_return std::move(found).error();
  if (!*found) co_return error::MailError(error::Code::NoFolder, "drafts");
  const std::string folder = std::move(**found);

  // Attachments of server messages are fetched here, before the session is taken (each fetch takes it).
  auto make = draft_message(*account, draft, true);
  auto built = co_await std::move(make);
  if (!built) co_return std::move(built).error();
  std::string bytes = std::move(built->bytes);
  // Read now, so the message bytes can go to the APPEND without a copy; used only without APPENDUID.
  auto message_id = built_message_id(bytes);

  std::optional<std::uint32_t> uid;
  {
    auto take = session(account->id);
    auto held = co_await std::move(take);
    if (!held) co_return std::move(held).error();
    imap::Conn& conn = held->conn();
    auto append = conn.append(folder, "\\Draft \\Seen", std::move(bytes));
    auto appended = co_await std::move(append);
    if (!appended) co_return std::move(appended).error();
    uid = *appended;
    if (!uid) {
      if (!message_id) co_return std::move(message_id).error();
      auto select = conn.select(folder);
      auto selected = co_await std::move(select);
      if (!selected) co_return std::move(selected).error();
      // Without an id the search would match every message that has one: then the copy stays unknown.
      if (*message_id) {
        imap::Cmd cmd("UID SEARCH HEADER MESSAGE-ID ");
        cmd.string(**message_id);
        auto search = conn.search(std::move(cmd));
        auto hits = co_await std::move(search);
        if (!hits) co_return std::move(hits).error();
        if (!hits->empty()) uid = hits->back();
      }
      // A server without UIDPLUS may also have dropped the APPEND's flags: they are set again on the copy
      // found. The draft is stored either way, so a refusal here does not fail the save.
      if (uid) {
        auto mark = conn.store({*uid}, true, "\\Draft \\Seen");
        auto marked = co_await std::move(mark);
        (void)marked;
      }
    }
  }  // the session is released before the previous copy is deleted

  model::Draft result = draft;
  std::optional<model::MessageRef> copy;
  if (uid) copy = model::MessageRef{account->id, folder, *uid};
  point_at_copy(result, copy);

  // The previous copy goes only once the new one is stored, and not while the result still takes attachment
  // contents from it (the new copy could not be located, so its attachments still point there).
  if (draft.server_ref && draft.server_ref != result.server_ref &&
      !takes_content_from(result, *draft.server_ref)) {
    auto drop = delete_ref(draft.server_ref);
    co_await std::move(drop);
  }
  co_return result;
}

}  // namespace mail
