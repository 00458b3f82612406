// Searching one folder on the server: sender, To, subject or body; the newest hits with the count of all.
// The folder cache is neither read nor written.

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

namespace {

// With SEARCHRES the hits are saved on the server as "$" and fetched in the same burst: the search with
// RETURN (SAVE ALL), then (in a folder of more than kSearchFetch messages) $ narrowed to the hits among its
// newest kSearchFetch messages, then UID FETCH $. The hits among the newest messages are among the newest
// hits, so the burst fetches no more than the page; when the page needs older hits too, they are fetched
// after.
// The command with "RETURN (...) " after its "UID SEARCH ".
imap::Cmd with_return(imap::Cmd cmd, std::string_view options) {
  constexpr std::size_t head = std::string_view("UID SEARCH ").size();
  std::string& first = cmd.chunks.empty() ? cmd.tail : cmd.chunks.front().first;
  first.insert(head, options);
  return cmd;
}

// The UIDs of a sequence set ("3:5,9"), ascending; false when it cannot be read or names more than `most`.
bool expand(std::string_view set, std::size_t most, std::vector<std::uint32_t>& out) {
  auto number = [](std::string_view t, std::uint32_t& v) {
    if (t.empty() || t.size() > 10) return false;
    std::uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 0xFFFFFFFFu) return false;
    v = static_cast<std::uint32_t>(n);
    return true;
  };
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    const std::string_view piece = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    const std::size_t colon = piece.find(':');
    std::uint32_t a = 0, b = 0;
    if (!number(piece.substr(0, colon), a)) return false;
    b = a;
    if (colon != std::string_view::npos && !number(piece.substr(colon + 1), b)) return false;
    if (a > b) std::swap(a, b);
    if (b - a >= most - std::min(most, out.size())) return false;
    for (std::uint64_t u = a; u <= b; ++u) out.push_back(static_cast<std::uint32_t>(u));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// The hits of an ESEARCH answer ("* ESEARCH (TAG "c4") UID ALL 3:5,9"); none when it holds no readable set.
std::optional<std::vector<std::uint32_t>> esearch_all(const std::vector<imap::parse::Response>& responses,
                                                      std::size_t most) {
  std::vector<std::uint32_t> out;
  for (const auto& resp : responses) {
    auto* d = resp.as<imap::parse::Data>();
    if (!d || d->name != "ESEARCH") continue;
    for (std::size_t i = 0; i + 1 < d->vals.size(); ++i) {
      const auto name = d->vals[i].text();
      if (!name || text::ascii_upper(*name) != "ALL") continue;
      std::string set;
      if (auto n = d->vals[i + 1].num())
        set = std::to_string(*n);
      else
        set = d->vals[i + 1].text().value_or("");
      if (!expand(set, most, out)) return std::nullopt;
    }
  }
  return out;
}

}  // namespace

namespace {

// The search on the account's connection (see search).
asio::awaitable<error::Result<model::MessagePage>> search_on(imap::Conn& conn, const std::string& account_id,
                                                             std::string folder, const std::string& query) {
  imap::Cmd cmd = search_command(query);
  if (auto sel = co_await conn.ensure(folder); !sel) co_return std::move(sel).error();

  std::optional<std::vector<std::uint32_t>> hits;
  std::vector<model::MessageSummary> fetched;
  const std::uint32_t exists = conn.selected() ? conn.selected()->exists : 0;
  if (conn.has_cap("SEARCHRES")) {
    std::vector<imap::Cmd> burst;
    burst.push_back(with_return(cmd, "RETURN (SAVE ALL) "));
    if (exists > kSearchFetch)
      burst.emplace_back("UID SEARCH RETURN (SAVE) UID $ " + std::to_string(exists - kSearchFetch + 1) +
                         ":*");
    burst.emplace_back("UID FETCH $ " + std::string(kSummaryItems));
    auto outcomes = co_await conn.run_all(std::move(burst));
    for (auto& o : outcomes)
      if (auto* f = std::get_if<imap::Failure>(&o); f && std::holds_alternative<imap::Failure::Mail>(f->v))
        co_return imap::mail_error(std::move(*f));
    // A refusal of any of them: the search runs again the plain way, which reports it.
    const bool done = std::all_of(outcomes.begin(), outcomes.end(),
                                  [](const auto& o) { return std::holds_alternative<imap::Done>(o); });
    if (done) hits = esearch_all(std::get<imap::Done>(outcomes.front()).responses, std::size_t{1} << 24);
    if (hits) {
      std::vector<imap::Fetched> items;
      for (auto& resp : std::get<imap::Done>(outcomes.back()).responses)
        if (auto f = imap::fetched(std::move(resp))) items.push_back(std::move(*f));
      fetched = summaries_of(conn, account_id, folder, items);
    }
  }
  if (!hits) {
    auto found = co_await conn.search(std::move(cmd));
    if (!found) co_return std::move(found).error();
    hits = std::move(*found);
  }

  model::MessagePage page;
  page.total = static_cast<std::uint32_t>(hits->size());
  const std::size_t keep = std::min(hits->size(), kSearchFetch);
  const std::span<const std::uint32_t> newest(hits->data() + (hits->size() - keep), keep);
  // The page's hits that the burst did not bring.
  std::vector<std::uint32_t> missing;
  for (std::uint32_t uid : newest)
    if (std::none_of(fetched.begin(), fetched.end(), [&](const auto& m) { return m.uid == uid; }))
      missing.push_back(uid);
  std::erase_if(fetched, [&](const model::MessageSummary& m) {
    return !std::binary_search(newest.begin(), newest.end(), m.uid);
  });
  if (!missing.empty()) {
    auto list = co_await summaries(conn, account_id, folder, imap::uid_set(missing), true);
    if (!list) co_return std::move(list).error();
    fetched.insert(fetched.end(), std::make_move_iterator(list->begin()),
                   std::make_move_iterator(list->end()));
    newest_first(fetched);
  }
  page.messages = std::move(fetched);
  page.folder = std::move(folder);
  co_return page;
}

}  // namespace

asio::awaitable<error::Result<model::MessagePage>> search(std::string account_id, std::string folder,
                                                          std::string query) {
  co_return co_await read_only<model::MessagePage>(
      account_id, [&](imap::Conn& conn) { return search_on(conn, account_id, folder, query); });
}

asio::awaitable<error::Result<model::MessagePage>> search_messages(std::string account_id, std::string folder,
                                                                   std::string query) {
  auto page = co_await search(std::move(account_id), std::move(folder), std::move(query));
  if (!page) co_return std::move(page).error();
  co_return ops::hide_leaving(std::move(*page));
}

}  // namespace mail
