// Searching one folder on the server: sender, To, subject or body; the newest hits with the count of all.
// The folder cache is neither read nor written.

#include <algorithm>
#include <span>
#include <utility>

#include "imap/uids.h"
#include "mail/list.h"
#include "mail/ops.h"
#include "mail/search.h"
#include "mail/session.h"
#include "records/text.h"
#include "store/accounts.h"

namespace mail {

imap::Cmd search_command(std::string_view query) {
  const std::string q(text::trim(query));
  const bool utf8 =
      std::any_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  imap::Cmd cmd(utf8 ? "UID SEARCH CHARSET UTF-8 " : "UID SEARCH ");
  cmd.text("OR OR FROM ").string(q);
  cmd.text(" TO ").string(q);
  cmd.text(" OR SUBJECT ").string(q);
  cmd.text(" BODY ").string(q);
  return cmd;
}

asio::awaitable<error::Result<model::MessagePage>> search(std::string account_id, std::string folder,
                                                          std::string query) {
  imap::Cmd cmd = search_command(query);
  auto held = co_await session(account_id);
  if (!held) co_return std::move(held).error();
  imap::Conn& conn = held->conn();
  if (auto sel = co_await conn.ensure(folder); !sel) co_return std::move(sel).error();
  auto hits = co_await conn.search(std::move(cmd));
  if (!hits) co_return std::move(hits).error();

  model::MessagePage page;
  page.total = static_cast<std::uint32_t>(hits->size());
  const std::size_t keep = std::min(hits->size(), kSearchFetch);
  if (keep > 0) {
    const std::span<const std::uint32_t> newest(hits->data() + (hits->size() - keep), keep);
    auto list = co_await summaries(conn, account_id, folder, imap::uid_set(newest), true);
    if (!list) co_return std::move(list).error();
    page.messages = std::move(*list);
  }
  page.folder = std::move(folder);
  co_return page;
}

asio::awaitable<error::Result<model::MessagePage>> search_messages(std::string account_id, std::string folder,
                                                                   std::string query) {
  auto page = co_await search(std::move(account_id), std::move(folder), std::move(query));
  if (!page) co_return std::move(page).error();
  co_return ops::hide_leaving(std::move(*page));
}

}  // namespace mail
