// Reading a message: the whole message fetched without touching \Seen, the reader's view kept in the body
// cache, and the message marked read once.

#include <algorithm>
#include <string>
#include <utility>

#include "mail/flags.h"
#include "mail/read.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "store/cache.h"
#include "store/store.h"

namespace mail {

asio::awaitable<error::Result<RawMessage>> fetch_raw(model::MessageRef ref) {
  std::vector<imap::Fetched> items;
  {
    auto held = co_await session(ref.account_id);
    if (!held) co_return std::move(held).error();
    imap::Conn& conn = held->conn();
    if (auto sel = co_await conn.ensure(ref.folder); !sel) co_return std::move(sel).error();
    auto fetched = co_await conn.fetch(std::to_string(ref.uid), "(UID FLAGS BODY.PEEK[])", true);
    if (!fetched) co_return std::move(fetched).error();
    items = std::move(*fetched);
    // A message that arrived after the folder was selected on this connection is not in its view until the
    // server has told it of the new messages: a NOOP lets it, then the message is asked for once more.
    const bool found =
        std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.uid == ref.uid; });
    if (!found) {
      auto told = co_await conn.noop();
      if (!told) co_return std::move(told).error();
      auto again = co_await conn.fetch(std::to_string(ref.uid), "(UID FLAGS BODY.PEEK[])", true);
      if (!again) co_return std::move(again).error();
      items = std::move(*again);
    }
  }  // released: nothing below needs the server
  for (auto& item : items) {
    if (item.uid != ref.uid) continue;
    RawMessage raw;
    if (item.body) raw.bytes = std::move(*item.body);
    raw.flags = std::move(item.flags);
    co_return raw;
  }
  co_return error::MailError(error::Code::Unknown, "message not found");
}

namespace {

// Fetches, parses and caches the reader's view. The parsed message is gone before the view is written, so
// the bytes are held once while the view is made and not at all while it is stored.
asio::awaitable<error::Result<model::MessageDetail>> fetch_detail(const model::MessageRef& ref) {
  auto raw = co_await fetch_raw(ref);
  if (!raw) co_return std::move(raw).error();
  const std::set<std::string> flags = std::move(raw->flags);
  std::optional<model::MessageDetail> detail;
  {
    auto parsed = mime::parse(std::move(raw->bytes));
    raw->bytes = std::string();  // whatever the parser left behind
    if (!parsed) co_return error::MailError(error::Code::Unknown, "message not readable");
    detail = mime::detail(ref, *parsed, flags);
  }
  cache::save_body(*detail);
  co_return std::move(*detail);
}

}  // namespace

asio::awaitable<error::Result<model::MessageDetail>> get_message(model::MessageRef ref) {
  const std::optional<model::MessageSummary> summary = cache::find(ref.account_id, ref.folder, ref.uid);

  auto detail = store::read_json<model::MessageDetail>(cache::body_file(ref.account_id, ref.folder, ref.uid));
  if (!detail) {
    auto fresh = co_await fetch_detail(ref);
    if (!fresh) co_return std::move(fresh).error();
    detail = std::move(*fresh);
  }

  if (!summary || !summary->seen) {
    std::vector<model::MessageRef> one(1, ref);
    auto marked = co_await set_flag(std::move(one), "\\Seen", true);
    (void)marked;  // the message stays unread on the server; reading it still worked
  }
  if (summary) detail->flagged = summary->flagged;
  co_return std::move(*detail);
}

}  // namespace mail
