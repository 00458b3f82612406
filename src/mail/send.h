// Sending a draft: its recipients, its attachments made ready, the message over SMTP and what follows the
// send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mime/mime.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

// The recipient pieces of a draft: every line of "to", then "cc", then "bcc", split with
// contacts::split_recipients.
std::vector<std::string> recipients(const model::Draft& draft);

// The draft's attachments ready for the message, in order: a local file only while drafts::ALLOWED holds its
// path (else "storage", "<filename>: not selected by the user"), read on the blocking pool and only when it
// is a regular file ("storage", "<filename>: <error>"); an attachment of a received message fetched and taken
// by its number, under the draft's file name; one with neither fails with "storage" (never silently left
// out). The first failure ends the call.
asio::awaitable<error::Result<std::vector<mime::Attachment>>> attachments_for(model::Draft draft);

// The draft as message bytes from its account: its attachments made ready (attachments_for), the sender's
// identity, the message built, with its Bcc header when `include_bcc` (a stored copy) and without for SMTP.
// attachments_for's errors and the builder's.
struct DraftMessage {
  model::Identity sender;
  std::string bytes;
};
asio::awaitable<error::Result<DraftMessage>> draft_message(const model::Account& account, model::Draft draft,
                                                           bool include_bcc);

// What became of a message that went out.
struct Sent {
  // Why its copy is not in the Sent folder yet: the copy is kept under the data root and filed later (at the
  // account's next send, or when its watcher connects). None when it was filed or the account has no Sent
  // folder.
  std::optional<error::MailError> unfiled;
  bool operator==(const Sent&) const = default;
};

// The start of the detail that tells the interface that a sent message's copy is not filed yet: the
// outcome is a success whose detail reads "copy in Sent not filed: " and the reason.
inline constexpr std::string_view kCopyNotFiled = "copy in Sent not filed";

// Sends the draft: the envelope of its recipients (bare addresses, sorted, repeats removed; "smtpRejected",
// "no recipients" when there are none), its attachments, the message without Bcc, over SMTP. The message's
// Message-ID is made from the draft's id, so that sending the same draft again (after a send whose outcome
// was unknown) gives the recipients' systems the same id. After the send nothing changes the outcome: the
// copy in Sent flagged \Seen (a failure reported as "[mail] ..." and in `Sent::unfiled`, the copy kept for
// later), \Answered on the message it answers, the server copy of the draft deleted, the recipients learned
// (weight 3).
asio::awaitable<error::Result<Sent>> send_draft(model::Draft draft);

// The message bytes with the Message-ID that every send of the draft `draft_id` carries (the domain of the
// id in `bytes` kept); the bytes unchanged when they hold no Message-ID or the id is empty.
std::string with_draft_message_id(std::string bytes, const std::string& draft_id);

// Files the account's kept copies in its Sent folder, oldest first, through the account's session; none kept:
// nothing happens (no connection). A copy the server refuses is dropped with a "[mail] " line; one that
// cannot be filed for want of a connection stays for the next time. One filing per account at a time.
asio::awaitable<void> file_kept_copies(std::string account_id);

// Removes the account's kept copies (the account is being removed: none of its mail stays behind).
void drop_kept_copies(const std::string& account_id);

}  // namespace mail
