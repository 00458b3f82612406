// Bulk actions on messages: flag changes, and moves to a special folder, INBOX or a chosen folder.

#include <utility>

#include "mail/bulk.h"
#include "mail/flags.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "store/cache.h"

namespace mail {

namespace {

using Kind = model::BulkAction::Kind;

// The role whose folder receives the messages of a kind, for the three kinds that go to a special folder.
std::optional<model::SpecialUse> role_of(Kind kind) {
  switch (kind) {
    case Kind::Delete:
      return model::SpecialUse::Trash;
    case Kind::Archive:
      return model::SpecialUse::Archive;
    case Kind::Spam:
      return model::SpecialUse::Junk;
    default:
      return std::nullopt;
  }
}

// Moves (or, with `purge`, deletes for good) one group under its account's session; the source cache forgets
// the UIDs once the server has done it.
asio::awaitable<error::Result<void>> move_group(Group g, std::string target, bool purge) {
  auto held = co_await session(g.account_id);
  if (!held) co_return std::move(held).error();
  imap::Conn& conn = held->conn();
  if (auto sel = co_await conn.ensure(g.folder); !sel) co_return std::move(sel).error();
  std::vector<std::uint32_t> uids = g.uids;
  error::Result<void> done{};
  if (purge)
    done = co_await conn.delete_uids(std::move(uids));
  else
    done = co_await conn.move_to(std::move(uids), std::move(target));
  if (!done) co_return std::move(done).error();
  // Still under the session: the cache follows the server before the account's next operation.
  cache::forget(g.account_id, g.folder, g.uids);
  co_return error::Result<void>{};
}

}  // namespace

asio::awaitable<error::Result<void>> apply_bulk(std::vector<model::MessageRef> refs,
                                                model::BulkAction action) {
  if (action.kind == Kind::Seen) co_return co_await set_flag(std::move(refs), "\\Seen", action.value);
  if (action.kind == Kind::Flagged) co_return co_await set_flag(std::move(refs), "\\Flagged", action.value);

  for (auto& g : group(refs)) {
    std::string target;
    bool purge = false;
    if (const auto role = role_of(action.kind)) {
      auto found = co_await special_folder(g.account_id, *role);
      if (!found) co_return std::move(found).error();
      if (!*found) co_return error::MailError(error::Code::NoFolder, model::text_name(action.kind));
      target = **found;
      purge = action.kind == Kind::Delete && target == g.folder;
    } else if (action.kind == Kind::NotSpam) {
      target = "INBOX";
    } else {
      target = action.target;
    }
    if (!purge && target == g.folder) continue;  // already where it should go
    auto done = co_await move_group(g, std::move(target), purge);
    if (!done) co_return done;
  }
  co_return error::Result<void>{};
}

}  // namespace mail
