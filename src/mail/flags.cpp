// Flags and deletion of messages that exist on the server, with the folder cache kept in step.

#include <utility>

#include "mail/flags.h"
#include "mail/session.h"
#include "store/cache.h"

namespace mail {

std::vector<Group> group(const std::vector<model::MessageRef>& refs) {
  std::vector<Group> out;
  for (const auto& ref : refs) {
    Group* found = nullptr;
    for (auto& g : out)
      if (g.account_id == ref.account_id && g.folder == ref.folder) {
        found = &g;
        break;
      }
    if (found)
      found->uids.push_back(ref.uid);
    else
      out.push_back(Group{ref.account_id, ref.folder, {ref.uid}});
  }
  return out;
}

asio::awaitable<error::Result<void>> set_flag(std::vector<model::MessageRef> refs, std::string flag,
                                              bool value) {
  for (auto& g : group(refs)) {
    auto held = co_await session(g.account_id);
    if (!held) co_return std::move(held).error();
    imap::Conn& conn = held->conn();
    if (auto sel = co_await conn.ensure(g.folder); !sel) co_return std::move(sel).error();
    if (auto stored = co_await conn.store(g.uids, value, flag); !stored) co_return std::move(stored).error();
    // Still under the session: the cache follows the server before the next operation of the account runs.
    cache::update(g.account_id, g.folder,
                  cache::flag_change(std::set<std::uint32_t>(g.uids.begin(), g.uids.end()), flag, value));
  }
  co_return error::Result<void>{};
}

asio::awaitable<void> delete_ref(std::optional<model::MessageRef> ref) {
  if (!ref) co_return;
  bool deleted = false;
  {
    auto held = co_await session(ref->account_id);
    if (held) {
      imap::Conn& conn = held->conn();
      auto sel = co_await conn.ensure(ref->folder);
      std::vector<std::uint32_t> uids(1, ref->uid);
      if (sel) deleted = static_cast<bool>(co_await conn.delete_uids(std::move(uids)));
    }
  }  // the session is released before the cache is touched
  if (deleted) cache::forget(ref->account_id, ref->folder, std::vector<std::uint32_t>(1, ref->uid));
}

}  // namespace mail
