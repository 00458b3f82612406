// Bulk actions on messages of any folders and accounts.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "records/error.h"
#include "records/model.h"

namespace mail {

// Carries one action out on messages of any folders and accounts. "seen"/"flagged": set_flag. Every other
// kind moves each (account, folder) group in turn, one command per group, to the trash, archive or junk
// folder, "INBOX" or the target ("delete" in the trash folder itself deletes for good); a group already in
// its target is left alone. The source folder's cache forgets what left it. The first failing group ends the
// call (earlier groups stay done); a missing special folder is "noFolder" with "Delete", "Archive" or "Spam".
asio::awaitable<error::Result<void>> apply_bulk(std::vector<model::MessageRef> refs,
                                                model::BulkAction action);

}  // namespace mail
