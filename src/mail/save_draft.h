// Storing a draft in the account's Drafts folder.
#pragma once

#include <asio/awaitable.hpp>

#include "records/error.h"
#include "records/model.h"

namespace mail {

// Stores the draft in the account's Drafts folder and returns it pointing at that copy. The message is built
// with its Bcc header and its attachments (attachments_for), appended with "\Draft \Seen", and located by the
// APPENDUID code or else by a search for its Message-ID (largest UID). With the copy located, "serverRef"
// names it and every attachment becomes that copy's attachment at its position; without, "serverRef" is
// absent and the attachments stay. Only after that the previous server copy is deleted (when it differs;
// failures ignored), unless an attachment still takes its content from it. Errors: "noAccount"; the folder
// lookup's, or "noFolder", "drafts" without a Drafts folder; attachments_for's; the builder's; the session's;
// the APPEND's (server unchanged); after the APPEND those of SELECT and SEARCH (the new copy stays, the
// previous one too).
asio::awaitable<error::Result<model::Draft>> save_draft(model::Draft draft);

}  // namespace mail
