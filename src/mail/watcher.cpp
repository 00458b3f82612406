// The new-mail watcher.

#include "mail/watcher.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/list.h"
#include "mail/send.h"
#include "mail/session.h"
#include "mail/summary.h"
#include "mime/mime.h"
#include "net/reach.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/events.h"
#include "store/secrets.h"

namespace watcher {

Tasks TASKS;

namespace {

struct TimingSlot {
  std::mutex mutex;
  std::optional<Timing> timing;
};
TimingSlot TIMING;

Timing timing() {
  std::lock_guard lock(TIMING.mutex);
  if (!TIMING.timing) TIMING.timing.emplace();
  return *TIMING.timing;
}

asio::awaitable<void> real_sleep(net::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(const Timing& t, net::Duration d) {
  if (t.sleep) {
    co_await t.sleep(d);
  } else {
    co_await real_sleep(d);
  }
}

std::map<std::string, net::Task>& table() {
  if (!TASKS.table) TASKS.table.emplace();
  return *TASKS.table;
}

const std::string kInbox = "INBOX";

}  // namespace

void configure(Timing t) {
  std::lock_guard lock(TIMING.mutex);
  TIMING.timing = std::move(t);
}

namespace {
constexpr net::Duration kLimitRetry = std::chrono::seconds(15);
}  // namespace

net::Duration backoff(error::Code code, std::uint32_t failures) {
  using std::chrono::seconds;
  if (code == error::Code::Auth || code == error::Code::Storage) return seconds(1800);
  const auto delay = seconds(5) * (1 << std::min<std::uint32_t>(failures, 6));
  return std::min<net::Duration>(delay, seconds(300));
}

void start_all() {
  for (const auto& account : accounts::list()) {
    std::lock_guard lock(TASKS.mutex);
    auto& t = table();
    if (t.count(account.id)) continue;
    t.emplace(account.id, net::spawn(watch(account.id)));
  }
}

void stop(const std::string& account_id) {
  std::lock_guard lock(TASKS.mutex);
  auto& t = table();
  auto it = t.find(account_id);
  if (it == t.end()) return;
  it->second.cancel();
  t.erase(it);
}

void stop_all() {
  for (const auto& account : accounts::list()) stop(account.id);
}

asio::awaitable<void> watch(std::string account_id) {
  std::uint32_t failures = 0;
  std::uint64_t next_uid = 0;
  const Timing t = timing();
  for (;;) {
    error::MailError err = co_await round(account_id, failures, next_uid);
    if (err.code == error::Code::NoAccount) co_return;
    net::Duration delay = backoff(err.code, failures);
    // A server that takes no more of the user's connections for now (another client's, or one of ours it has
    // not yet seen close) is asked again soon, however often it refused.
    if (imap::too_many_connections(err)) delay = std::min<net::Duration>(delay, kLimitRetry);
    ++failures;
    if (err.code == error::Code::Auth || err.code == error::Code::Storage) {
      co_await sleep_for(t, delay);
      continue;
    }
    // A login of the account's own session that succeeds meanwhile (the user's own action), or the network
    // coming back, ends the wait at once and starts the count again. Other connections to the same host
    // (another account's, SMTP) do not: they say nothing about this account's login.
    using namespace asio::experimental::awaitable_operators;
    // g++ 12 destroys temporaries inside a co_await expression twice: the awaited race is made first.
    auto race = sleep_for(t, delay) || net::until_reached(mail::logged_in_name(account_id), delay);
    auto woke = co_await std::move(race);
    if (woke.index() == 1 && std::get<1>(woke)) failures = 0;
  }
}

asio::awaitable<error::MailError> round(const std::string& account_id, std::uint32_t& failures,
                                        std::uint64_t& next_uid) {
  auto account = accounts::get(account_id);
  if (!account) co_return std::move(account).error();
  const Timing t = timing();
  auto password = co_await secrets::get(account->id);
  if (!password) co_return std::move(password).error();
  auto connected = co_await mail::login(account->server, account->email, std::move(*password), t.limits);
  if (!connected) co_return std::move(connected).error();
  imap::Conn conn = std::move(connected).value();
  // Copies of sent messages that could not be filed go now that the server answers.
  net::spawn(mail::file_kept_copies(account_id));
  auto sel = co_await conn.select(kInbox);
  if (!sel) co_return std::move(sel).error();

  if (next_uid == 0) {
    auto start = co_await start_uid(conn, *sel);
    if (!start) co_return std::move(start).error();
    next_uid = *start;
  } else {
    // After a failed cycle: what arrived meanwhile.
    changed(account_id);
    if (auto caught = co_await notify_new(conn, account_id, next_uid); !caught)
      co_return std::move(caught).error();
  }
  failures = 0;

  const bool idle = conn.has_cap("IDLE");
  for (;;) {
    const std::uint32_t before = conn.selected() ? conn.selected()->exists : 0;
    if (idle) {
      auto woke = co_await conn.idle(t.idle);
      if (!woke) co_return std::move(woke).error();
      if (!*woke) continue;
    } else {
      co_await sleep_for(t, t.poll);
      if (auto alive = co_await conn.noop(); !alive) co_return std::move(alive).error();
    }
    changed(account_id);
    const std::uint32_t now = conn.selected() ? conn.selected()->exists : 0;
    if (!idle || now > before) {
      if (auto fetched = co_await notify_new(conn, account_id, next_uid); !fetched)
        co_return std::move(fetched).error();
    }
  }
}

asio::awaitable<error::Result<std::uint64_t>> start_uid(imap::Conn& conn, const imap::Selected& inbox) {
  if (inbox.uidnext != 0) co_return std::uint64_t{inbox.uidnext};
  // A command the server refuses leaves the next way to try; a connection that is lost on it ends the cycle.
  auto lost = [&conn]() { return conn.busy() || conn.closed(); };
  {
    imap::Cmd cmd("STATUS ");
    cmd.mailbox(kInbox).text(" (UIDNEXT)");
    auto outcome = co_await conn.run(std::move(cmd));
    if (auto* done = std::get_if<imap::Done>(&outcome)) {
      for (const auto& r : done->responses) {
        const auto* data = r.as<imap::parse::Data>();
        if (!data || data->name != "STATUS" || data->vals.size() < 2) continue;
        if (auto n = imap::status_item(data->vals[1], "UIDNEXT"); n && *n != 0) co_return std::uint64_t{*n};
      }
    } else if (lost()) {
      co_return imap::mail_error(std::move(std::get<imap::Failure>(outcome)));
    }
  }
  if (inbox.exists == 0) co_return std::uint64_t{1};
  std::uint32_t highest = 0;
  auto last = co_await conn.fetch("*", "(UID)", true);
  if (last) {
    for (const auto& item : *last) highest = std::max(highest, item.uid);
  } else if (lost()) {
    co_return std::move(last).error();
  }
  if (highest == 0) {
    auto all = co_await conn.search(imap::Cmd("UID SEARCH ALL"));
    if (all) {
      if (!all->empty()) highest = all->back();
    } else if (lost()) {
      co_return std::move(all).error();
    }
  }
  co_return std::uint64_t{highest} + 1;
}

void changed(const std::string& account_id) {
  model::MailEvent e;
  e.v = model::MailEvent::FolderChanged{account_id, kInbox};
  events::emit(std::move(e));
}

asio::awaitable<error::Result<void>> notify_new(imap::Conn& conn, const std::string& account_id,
                                                std::uint64_t& next_uid) {
  // Past the highest possible UID nothing can be new (until the mailbox gets a new UIDVALIDITY).
  if (next_uid > std::numeric_limits<std::uint32_t>::max()) co_return error::Result<void>{};
  const auto from = static_cast<std::uint32_t>(next_uid);
  auto fetched = co_await conn.fetch(std::to_string(from) + ":*", std::string(mail::kSummaryItems), true);
  if (!fetched) co_return std::move(fetched).error();

  std::vector<model::MessageSummary> fresh;
  std::uint32_t highest = 0;
  for (const auto& item : *fetched) {
    if (item.uid < from) continue;  // N:* also names the last message when all UIDs are below N
    fresh.push_back(mail::summary(account_id, kInbox, item));
    highest = std::max(highest, item.uid);
  }
  if (fresh.empty()) co_return error::Result<void>{};
  next_uid = std::uint64_t{highest} + 1;

  std::set<std::uint32_t> seen_in_cache;
  if (auto cached = cache::load_folder(account_id, kInbox))
    for (const auto& m : cached->messages)
      if (m.seen) seen_in_cache.insert(m.uid);
  std::erase_if(fresh, [&](const model::MessageSummary& m) {
    return m.seen || m.draft || seen_in_cache.count(m.uid) > 0;
  });

  model::MailEvent e;
  e.v = model::MailEvent::NewMail{account_id, kInbox};
  events::emit(std::move(e));
  if (!fresh.empty()) events::notify(account_id, std::move(fresh));
  co_return error::Result<void>{};
}

}  // namespace watcher
