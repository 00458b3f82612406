// One message-list line from one FETCH record: the header fields the list fetch asked for (parsed as a
// message), the flags, the size, INTERNALDATE and the body structure.
#pragma once

#include <string_view>

#include "imap/fetched.h"
#include "records/model.h"

namespace mail {

// Never fails: unreadable parts give the defaults (empty subject, no sender, the INTERNALDATE or else the
// current time as the date).
model::MessageSummary summary(std::string_view account_id, std::string_view folder,
                              const imap::Fetched& item);

}  // namespace mail
