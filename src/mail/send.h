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
  // Why its copy is not in the Sent folder. None when it was filed or the account has no Sent folder.
  std::optional<error::MailError> unfiled;
  // Whether that copy waits under the data root to be filed later (at the account's next send, or when its
  // watcher connects): the server could not take it for now. False when the server refused it for good (or
  // it could not be kept): the copy is not in Sent and will not be.
  bool kept = false;
  bool operator==(const Sent&) const = default;
};

// The start of the detail that tells the interface that a sent message's copy is not filed yet but kept to
// be filed later: the outcome is a success whose detail reads "copy in Sent not filed: " and the reason.
inline constexpr std::string_view kCopyNotFiled = "copy in Sent not filed";
// The same for a copy that is not in Sent and will not be: "copy not in Sent: " and the reason.
inline constexpr std::string_view kCopyNotInSent = "copy not in Sent";

// Whether the server may take a copy that it did not take now: no connection, no login or password at hand,
// or a refusal whose response code says "not now" (OVERQUOTA, LIMIT, UNAVAILABLE, INUSE, SERVERBUG). Any
// other refusal (TOOBIG, NOPERM, TRYCREATE, NONEXISTENT, none at all) is final for that copy.
bool may_file_later(const error::MailError& e);

// Sends the draft: the envelope of its recipients (bare addresses, sorted, repeats removed; "smtpRejected",
// "no recipients" when there are none), its attachments, the message without Bcc, over SMTP. The message's
// Message-ID is made from the draft's id, so that sending the same draft again (after a send whose outcome
// was unknown) gives the recipients' systems the same id. After the send nothing changes the outcome: the
// copy in Sent flagged \Seen (a failure reported as "[mail] ..." and in `Sent::unfiled`; the copy kept for
// later while `may_file_later`), \Answered on the message it answers, the server copy of the draft deleted,
// the recipients learned (weight 3).
asio::awaitable<error::Result<Sent>> send_draft(model::Draft draft);

// The message bytes with the Message-ID that every send of the draft `draft_id` carries (the domain of the
// id in `bytes` kept); the bytes unchanged when they hold no Message-ID or the id is empty.
std::string with_draft_message_id(std::string bytes, const std::string& draft_id);

// Files the account's kept copies in its Sent folder, oldest first, through the account's session; none kept:
// nothing happens (no connection). A copy whose Message-ID Sent holds already (an APPEND that was stored but
// whose answer was lost) is dropped without a second APPEND. A copy that cannot be filed for now
// (`may_file_later`) stays, and so do those after it, for the next time; one the server refuses for good
// stays too, reported with a "[mail] " line, and the filing goes on with the next. One filing per account
// at a time.
asio::awaitable<void> file_kept_copies(std::string account_id);

// Removes the account's kept copies (the account is being removed: none of its mail stays behind).
void drop_kept_copies(const std::string& account_id);

// Removes the kept copies of every account that is no longer stored (removed by an older version, or while
// its send was still running). Nothing is removed while the account list cannot be read: a broken list is
// no word that the accounts are gone. Blocking; run at start.
void drop_orphaned_copies();

}  // namespace mail
