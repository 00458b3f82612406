// Message lists: answered from the folder cache, refreshed incrementally through it, or extended by a page of
// older messages. A refresh answers with the folder's whole saved cache (at most 2000 summaries, newest
// first); an older page answers with its own messages, which the list adds below the ones it shows.

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "imap/uids.h"
#include "mail/list.h"
#include "mail/ops.h"
#include "mail/session.h"
#include "mail/structure.h"
#include "mail/summary.h"
#include "mime/mime.h"
#include "store/accounts.h"
#include "store/contacts.h"
#include "store/store.h"

namespace mail {

void newest_first(std::vector<model::MessageSummary>& list) {
  // Mostly the list is in order already (new messages put above the cached ones).
  bool ordered = true;
  for (std::size_t i = 1; i < list.size() && ordered; ++i) ordered = list[i - 1].uid > list[i].uid;
  if (ordered) return;
  std::stable_sort(
      list.begin(), list.end(),
      [](const model::MessageSummary& a, const model::MessageSummary& b) { return a.uid > b.uid; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const model::MessageSummary& a, const model::MessageSummary& b) {
                           return a.uid == b.uid;
                         }),
             list.end());
}

model::MessagePage page(std::string folder, cache::FolderCache record, bool from_cache) {
  model::MessagePage p;
  p.folder = std::move(folder);
  p.total = record.total;
  p.messages = std::move(record.messages);
  p.has_more = record.has_more;
  p.from_cache = from_cache;
  return p;
}

model::MessagePage cached_page(std::string_view account_id, std::string_view folder) {
  auto record = cache::load_folder(account_id, folder);
  if (!record) {
    model::MessagePage empty;
    empty.folder = std::string(folder);
    empty.from_cache = true;
    return empty;
  }
  return page(std::string(folder), std::move(*record), true);
}

std::string newest_set(std::uint32_t exists) {
  const std::uint32_t start = exists > kPageSize - 1 ? exists - (kPageSize - 1) : 1;
  return std::to_string(start) + ":*";
}

namespace {

// The four flags a summary shows, as bits.
enum : unsigned char { kSeen = 1, kFlagged = 2, kAnswered = 4, kDraft = 8 };

// The flags a summary shows, as bits, and whether the message is flagged \Deleted: on its way out (a
// deletion left for the next expunge), which lists leave out.
unsigned char flag_bits(const std::set<std::string>& flags, bool& deleted) {
  unsigned char bits = 0;
  deleted = false;
  for (const auto& f : flags) {
    if (f == "\\seen")
      bits |= kSeen;
    else if (f == "\\flagged")
      bits |= kFlagged;
    else if (f == "\\answered")
      bits |= kAnswered;
    else if (f == "\\draft")
      bits |= kDraft;
    else if (f == "\\deleted")
      deleted = true;
  }
  return bits;
}

}  // namespace

Refresh refresh(const std::vector<cache::Mark>& cached, const std::vector<imap::Fetched>& flags,
                std::uint32_t highest_uid) {
  // The server's answer by UID, ascending (the order in which servers answer as a rule), each message's flags
  // read once.
  struct Entry {
    std::uint32_t uid;
    unsigned char bits;
  };
  std::vector<Entry> on_server;
  on_server.reserve(flags.size());
  Refresh out;
  // A message below the highest cached UID that the cache lacks was hidden while flagged \Deleted (by
  // another client) and has been undeleted since: it is fetched like a new one. The cached list is newest
  // first as a rule: read backwards, its UIDs ascend.
  std::vector<std::uint32_t> cached_uids;
  cached_uids.reserve(cached.size());
  for (auto m = cached.rbegin(); m != cached.rend(); ++m) cached_uids.push_back(m->uid);
  const bool newest_first = std::is_sorted(cached_uids.begin(), cached_uids.end());
  if (!newest_first) std::sort(cached_uids.begin(), cached_uids.end());
  for (const auto& f : flags) {
    bool gone = false;
    const unsigned char bits = flag_bits(f.flags, gone);
    if (gone) continue;
    on_server.push_back({f.uid, bits});
    if (f.uid > highest_uid || !std::binary_search(cached_uids.begin(), cached_uids.end(), f.uid))
      out.fresh.push_back(f.uid);
  }
  const auto by_uid = [](const Entry& a, const Entry& b) { return a.uid < b.uid; };
  if (!std::is_sorted(on_server.begin(), on_server.end(), by_uid))
    std::stable_sort(on_server.begin(), on_server.end(), by_uid);

  // Each cached summary is matched with the first answer of its UID: walking down the answers along a
  // newest-first list, or else found by halves.
  std::size_t from = on_server.size();
  for (const auto& m : cached) {
    auto it = on_server.end();
    if (newest_first) {
      while (from > 0 && on_server[from - 1].uid >= m.uid) --from;
      it = on_server.begin() + static_cast<std::ptrdiff_t>(from);
    } else {
      it = std::lower_bound(on_server.begin(), on_server.end(), Entry{m.uid, 0}, by_uid);
    }
    if (it == on_server.end() || it->uid != m.uid) {
      out.gone.push_back(m.uid);
      continue;
    }
    const cache::Mark now{m.uid, (it->bits & kSeen) != 0, (it->bits & kFlagged) != 0,
                          (it->bits & kAnswered) != 0, (it->bits & kDraft) != 0};
    if (now != m) out.changed.push_back(now);
  }
  return out;
}

asio::awaitable<error::Result<std::vector<model::MessageSummary>>> summaries(imap::Conn& conn,
                                                                             std::string_view account_id,
                                                                             std::string_view folder,
                                                                             std::string set, bool by_uid) {
  auto fetched = co_await conn.fetch(std::move(set), std::string(kSummaryItems), by_uid);
  if (!fetched) co_return std::move(fetched).error();
  co_return summaries_of(conn, account_id, folder, *fetched);
}

std::vector<model::MessageSummary> summaries_of(const imap::Conn& conn, std::string_view account_id,
                                                std::string_view folder,
                                                const std::vector<imap::Fetched>& fetched) {
  std::vector<model::MessageSummary> out;
  out.reserve(fetched.size());
  const std::uint32_t validity = conn.selected() ? conn.selected()->uidvalidity : 0;
  for (const auto& item : fetched) {
    bool deleted = false;
    (void)flag_bits(item.flags, deleted);
    if (deleted) continue;
    out.push_back(mail::summary(account_id, folder, item));
    // Opening a listed message starts from this structure.
    if (item.bodystructure && validity != 0)
      structure::remember(account_id, folder, validity, item.uid, *item.bodystructure);
  }
  newest_first(out);
  return out;
}

std::vector<std::string> own_addresses(const model::Account& account) {
  std::vector<std::string> out{account.email};
  for (const auto& alias : account.aliases) out.push_back(alias.address);
  return out;
}

void learn(std::string_view account_id, std::string_view folder,
           const std::vector<model::MessageSummary>& list) {
  auto account = accounts::get(account_id);
  if (!account) return;
  std::optional<model::SpecialUse> role;
  for (const auto& f : cache::load_folders(account_id))
    if (f.path == folder) {
      role = f.special_use;
      break;
    }
  using model::SpecialUse;
  if (role == SpecialUse::Junk || role == SpecialUse::Trash) return;
  const bool outgoing = role == SpecialUse::Drafts || role == SpecialUse::Sent;
  std::vector<model::Address> addresses;
  for (const auto& m : list) {
    if (outgoing) {
      addresses.insert(addresses.end(), m.to.begin(), m.to.end());
    } else if (m.from) {
      addresses.push_back(*m.from);
    }
    addresses.insert(addresses.end(), m.cc.begin(), m.cc.end());
  }
  contacts::learn(addresses, outgoing ? 3 : 1, own_addresses(*account));
}

namespace {

// Merges an older page into the folder's cache where it continues the cached list downwards (`before` at or
// above the smallest cached UID), so that the cache stays one unbroken run of the newest messages; a page
// further down is not kept. A record that the page would not change (a full cache whose cut drops the page
// again) is not written.
void save_older(std::string_view account_id, std::string_view folder, std::uint32_t validity,
                std::uint32_t exists, std::uint32_t before, const std::vector<model::MessageSummary>& page,
                bool more) {
  auto cached = cache::load_folder(account_id, folder);
  cache::FolderCache record;
  if (cached && cached->uid_validity == validity) {
    const bool joins = cached->messages.empty() || before >= cached->messages.back().uid;
    if (!joins) return;
    const bool dropped_again = cached->messages.size() >= cache::kMaxSummaries && !page.empty() &&
                               page.front().uid < cached->messages.back().uid;
    if (dropped_again && cached->has_more && cached->total == exists) return;
    record = std::move(*cached);
  } else {
    // Under another UIDVALIDITY the same UID may name another message: its cached body must go too.
    if (cached) cache::drop_folder(account_id, folder);
    record.uid_validity = validity;
    record.highest_uid = page.empty() ? 0 : page.front().uid;
  }
  record.messages.insert(record.messages.end(), page.begin(), page.end());
  newest_first(record.messages);
  record.total = exists;
  record.has_more = more;
  cache::save_folder(account_id, folder, record);
}

}  // namespace

namespace {

// The refresh of a folder's list on the account's connection (see sync_folder).
asio::awaitable<error::Result<model::MessagePage>> sync_on(imap::Conn& conn, const std::string& account_id,
                                                           std::string folder) {
  // The SELECT sent with the folder list just before is as good as a new one.
  error::Result<imap::Selected> selected = imap::Selected{};
  if (auto listed = conn.take_fresh_selection(folder)) {
    selected = std::move(*listed);
  } else {
    auto fresh = co_await conn.select(folder);
    selected = std::move(fresh);
  }
  if (!selected) co_return std::move(selected).error();
  // Deletions held back by another client's \Deleted message go now if that one has gone. A failure here
  // leaves them held for the next refresh; the list itself does not depend on it.
  if (conn.held_expunges().count(folder) != 0) {
    auto drained = co_await conn.expunge_held();
    (void)drained;
  }
  const std::uint32_t exists = conn.selected() ? conn.selected()->exists : selected->exists;
  const std::uint32_t validity = selected->uidvalidity;

  auto marks = cache::marks(account_id, folder);
  if (marks && marks->uid_validity == validity && !marks->marks.empty()) {
    // Incremental: the flags over the cached range, the summaries of new messages, and into the cache only
    // what changed. The cached summaries themselves are not copied before the answer is made.
    std::uint32_t min = marks->marks.front().uid;
    for (const auto& m : marks->marks) min = std::min(min, m.uid);
    std::vector<imap::Fetched> flags;
    if (exists != 0) {
      auto f = co_await conn.fetch(std::to_string(min) + ":*", std::string(kFlagItems), true);
      if (!f) co_return std::move(f).error();
      flags = std::move(*f);
    }
    auto r = refresh(marks->marks, flags, marks->highest_uid);
    if (!r.gone.empty()) cache::forget(account_id, folder, r.gone);
    cache::Found found{validity, marks->highest_uid, exists, std::move(r.changed), {}};
    if (!r.fresh.empty()) {
      auto fresh = co_await summaries(conn, account_id, folder, imap::uid_set(r.fresh), true);
      if (!fresh) co_return std::move(fresh).error();
      learn(account_id, folder, *fresh);
      found.fresh = std::move(*fresh);
      found.highest_uid = std::max(found.highest_uid, *std::max_element(r.fresh.begin(), r.fresh.end()));
    }
    // Unchanged, the cache is not written: it is what the files hold already.
    if (auto saved = cache::apply(account_id, folder, std::move(found)))
      co_return page(std::move(folder), std::move(*saved), false);
    // The cache went while the server answered: the list is made again, as for a first refresh.
    marks = cache::marks(account_id, folder);
  }
  // Under another UIDVALIDITY the same UID may name another message: the cache goes with its bodies.
  if (marks && marks->uid_validity != validity) cache::drop_folder(account_id, folder);
  cache::FolderCache record;
  if (exists != 0) {
    auto newest = co_await summaries(conn, account_id, folder, newest_set(exists), false);
    if (!newest) co_return std::move(newest).error();
    record.messages = std::move(*newest);
  }
  record.highest_uid = record.messages.empty() ? 0 : record.messages.front().uid;
  record.uid_validity = validity;
  record.total = exists;
  record.has_more = record.messages.size() < exists;
  cache::save_folder(account_id, folder, record);
  learn(account_id, folder, record.messages);
  co_return page(std::move(folder), std::move(record), false);
}

// An older page of a folder's list on the account's connection (see load_older).
asio::awaitable<error::Result<model::MessagePage>> older_on(imap::Conn& conn, const std::string& account_id,
                                                            std::string folder, std::uint32_t before) {
  auto ensured = co_await conn.ensure(folder);
  if (!ensured) co_return std::move(ensured).error();

  // The page is the 50 highest UIDs below `before`. UIDs ascend with sequence numbers, so when N messages lie
  // below it they are the sequence numbers 1 to N and the page is N-49 to N: finding it costs the same
  // whatever the folder holds. N is one less than the sequence number of the message `before` (the list's
  // oldest, as a rule); when that message has gone, an ESEARCH count gives N, and only a server without
  // ESEARCH is asked for the UIDs below.
  std::string set;
  bool by_uid = false;
  bool more = false;
  if (before > 1) {
    const std::string below_key = "UID 1:" + std::to_string(before - 1);
    std::optional<std::uint32_t> below;
    auto at = co_await conn.position(before);
    if (!at) co_return std::move(at).error();
    if (*at) {
      below = **at - 1;
    } else if (conn.has_cap("ESEARCH") || conn.has_cap("IMAP4REV2")) {
      auto n = co_await conn.count(below_key);
      if (!n) co_return std::move(n).error();
      below = *n;
    }
    if (below) {
      if (*below != 0)
        set =
            std::to_string(*below > kPageSize ? *below - (kPageSize - 1) : 1) + ":" + std::to_string(*below);
      more = *below > kPageSize;
    } else {
      auto found = co_await conn.search(imap::Cmd("UID SEARCH " + below_key));
      if (!found) co_return std::move(found).error();
      const std::size_t take = std::min<std::size_t>(found->size(), kPageSize);
      if (take != 0)
        set = imap::uid_set(
            std::vector<std::uint32_t>(found->end() - static_cast<std::ptrdiff_t>(take), found->end()));
      by_uid = true;
      more = found->size() > take;
    }
  }
  std::vector<model::MessageSummary> fetched;
  if (!set.empty()) {
    auto s = co_await summaries(conn, account_id, folder, std::move(set), by_uid);
    if (!s) co_return std::move(s).error();
    fetched = std::move(*s);
    // Sequence numbers hold still between two commands that bring no expunge; this only guards the page.
    std::erase_if(fetched, [&](const model::MessageSummary& m) { return m.uid >= before; });
  }
  learn(account_id, folder, fetched);

  const auto& selected = conn.selected();
  const std::uint32_t exists = selected ? selected->exists : 0;
  const std::uint32_t validity = selected ? selected->uidvalidity : 0;
  save_older(account_id, folder, validity, exists, before, fetched, more);

  // The reply is the page alone: the list above it is already shown, and the cache keeps only the newest
  // 2000, which older pages soon lie beyond.
  model::MessagePage p;
  p.folder = std::move(folder);
  p.messages = std::move(fetched);
  p.total = exists;
  p.has_more = more;
  co_return p;
}

}  // namespace

asio::awaitable<error::Result<model::MessagePage>> sync_folder(std::string account_id, std::string folder) {
  co_return co_await read_only<model::MessagePage>(
      account_id, [&](imap::Conn& conn) { return sync_on(conn, account_id, folder); });
}

asio::awaitable<error::Result<model::MessagePage>> load_older(std::string account_id, std::string folder,
                                                              std::uint32_t before) {
  co_return co_await read_only<model::MessagePage>(
      account_id, [&](imap::Conn& conn) { return older_on(conn, account_id, folder, before); });
}

asio::awaitable<error::Result<model::MessagePage>> list_messages(std::string account_id, std::string folder,
                                                                 std::optional<model::ListOptions> opts) {
  if (opts && opts->cached_only && !opts->before)
    co_return ops::hide_leaving(cached_page(account_id, folder));
  error::Result<model::MessagePage> result = model::MessagePage{};
  if (opts && opts->before) {
    auto older = co_await load_older(std::move(account_id), std::move(folder), *opts->before);
    result = std::move(older);
  } else {
    auto synced = co_await sync_folder(std::move(account_id), std::move(folder));
    result = std::move(synced);
  }
  if (!result) co_return std::move(result).error();
  co_return ops::hide_leaving(std::move(*result));
}

}  // namespace mail
