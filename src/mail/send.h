// Sending a draft: its recipients, its attachments made ready, the message over SMTP and what follows the
// send.
#pragma once

#include <string>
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

// Sends the draft: the envelope of its recipients (bare addresses, sorted, repeats removed; "smtpRejected",
// "no recipients" when there are none), its attachments, the message without Bcc, over SMTP. After the send
// nothing changes the outcome: the copy in Sent flagged \Seen (a failure reported as "[mail] ..."), \Answered
// on the message it answers, the server copy of the draft deleted, the recipients learned (weight 3).
asio::awaitable<error::Result<void>> send_draft(model::Draft draft);

}  // namespace mail
