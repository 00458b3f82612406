// One IMAP connection per account, handed to one operation at a time: made on demand, probed when it has been
// idle, replaced silently when it broke, logged out when the account is closed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/session.h"
#include "store/accounts.h"
#include "store/secrets.h"

namespace mail {

Slots& SLOTS = *new Slots();  // never destroyed (see mail.h)

Session::Session(std::shared_ptr<Slot> slot, net::AsyncMutex::Guard hold, bool spare)
    : slot_(std::move(slot)), spare_(spare), hold_(std::move(hold)) {}

imap::Conn& Session::conn() {
  std::optional<imap::Conn>* conn = slot_ ? (spare_ ? &slot_->spare : &slot_->conn) : nullptr;
  if (!conn || !hold_ || !*conn) {
    std::fputs("Sitzung ist verbunden\n", stderr);
    std::abort();
  }
  return **conn;
}

namespace {

std::atomic<net::Duration::rep> PATIENCE{
    std::chrono::duration_cast<net::Duration>(std::chrono::seconds(2)).count()};

// The deletions a dropped connection held back, kept with the slot for the next connection.
void keep_held(Slot& s, imap::Conn& conn) {
  imap::HeldExpunges taken = conn.take_held_expunges();
  std::lock_guard lock(s.held_mutex);
  for (auto& [mailbox, held] : taken) {
    auto it = s.held.find(mailbox);
    if (it == s.held.end() || it->second.uidvalidity != held.uidvalidity) {
      s.held[mailbox] = std::move(held);
      continue;
    }
    std::vector<std::uint32_t> both;
    std::set_union(it->second.uids.begin(), it->second.uids.end(), held.uids.begin(), held.uids.end(),
                   std::back_inserter(both));
    it->second.uids = std::move(both);
  }
}

// Waits `wait`, then for the mutex.
asio::awaitable<net::AsyncMutex::Guard> lock_after(net::AsyncMutex& m, net::Duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return net::AsyncMutex::Guard();
  co_return co_await m.lock();
}

}  // namespace

net::Duration patience() {
  return net::Duration(PATIENCE.load());
}

void set_patience(net::Duration wait) {
  PATIENCE.store(wait.count());
}

bool probe_due(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kProbeAfter;
}

std::shared_ptr<Slot> slot(std::string_view account_id) {
  std::lock_guard lock(SLOTS.mutex);
  if (!SLOTS.table) SLOTS.table.emplace();
  auto it = SLOTS.table->find(account_id);
  if (it == SLOTS.table->end())
    it = SLOTS.table->emplace(std::string(account_id), std::make_shared<Slot>()).first;
  return it->second;
}

asio::awaitable<error::Result<Session>> session(std::string account_id) {
  auto account = accounts::get(account_id);
  if (!account) co_return std::move(account).error();
  auto s = slot(account_id);
  // The first connection when it is free, or frees within patience(); after that whichever frees first.
  bool spare = false;
  auto hold = s->lock.try_lock();
  if (!hold) {
    using namespace asio::experimental::awaitable_operators;
    auto first = s->lock.lock();
    auto second = lock_after(s->spare_lock, patience());
    auto won = co_await (std::move(first) || std::move(second));
    spare = won.index() == 1;
    hold = spare ? std::move(std::get<1>(won)) : std::move(std::get<0>(won));
  }
  if (!hold) co_return error::MailError(error::Code::Unknown, "cancelled");
  std::optional<imap::Conn>& conn = spare ? s->spare : s->conn;

  if (conn && !conn->busy() && !conn->closed()) {
    if (!probe_due(imap::Clock::now() - conn->last_used())) co_return Session(s, std::move(hold), spare);
    auto probe = co_await conn->noop();
    if (probe) co_return Session(s, std::move(hold), spare);
  }
  // Dropped without LOGOUT; the deletions it held back go to its successor.
  if (conn) keep_held(*s, *conn);
  conn.reset();

  auto fresh = co_await connect(std::move(*account));
  if (!fresh) co_return std::move(fresh).error();  // `hold` goes: the slot stays empty
  conn.emplace(std::move(*fresh));
  {
    std::lock_guard lock(s->held_mutex);
    conn->adopt_held_expunges(std::move(s->held));
    s->held.clear();
  }
  co_return Session(s, std::move(hold), spare);
}

asio::awaitable<error::Result<imap::Conn>> connect(model::Account account) {
  auto password = co_await secrets::get(account.id);
  if (!password) co_return std::move(password).error();
  co_return co_await login(account.server, account.email, std::move(*password));
}

asio::awaitable<error::Result<imap::Conn>> login(model::ServerSettings server, std::string user,
                                                 std::string password, imap::Timeouts limits) {
  co_return co_await imap::Conn::login(server.imap_host, server.imap_port, server.imap_security,
                                       std::move(user), std::move(password), limits);
}

asio::awaitable<void> close(std::string account_id) {
  auto s = slot(account_id);
  for (bool spare : {false, true}) {
    std::optional<imap::Conn> taken;
    {
      auto hold = co_await (spare ? s->spare_lock : s->lock).lock();
      if (!hold) co_return;
      std::optional<imap::Conn>& conn = spare ? s->spare : s->conn;
      // Deletions it held back stay with the account, for its next connection.
      if (conn) keep_held(*s, *conn);
      taken.swap(conn);
    }
    if (taken) co_await imap::Conn::logout(std::move(*taken));
  }
}

asio::awaitable<void> close_all() {
  for (const auto& account : accounts::list()) co_await close(account.id);
}

}  // namespace mail
