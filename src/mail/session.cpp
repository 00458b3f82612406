// One IMAP connection per account, handed to one operation at a time: made on demand, probed when it has been
// idle, replaced silently when it broke, logged out when the account is closed.

#include <algorithm>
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

#include "mail/cancel.h"
#include "mail/session.h"
#include "net/reach.h"
#include "store/accounts.h"
#include "store/secrets.h"

namespace mail {

Slots& SLOTS = *new Slots();  // never destroyed (see mail.h)

Session::Session(std::shared_ptr<Slot> slot, net::AsyncMutex::Guard hold,
                 std::shared_ptr<detail::CallOff> call_off, std::uint64_t ticket)
    : slot_(std::move(slot)), call_off_(std::move(call_off)), ticket_(ticket), hold_(std::move(hold)) {
  if (call_off_) ++call_off_->sessions;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = std::move(o.slot_);
    call_off_ = std::move(o.call_off_);
    ticket_ = o.ticket_;
    hold_ = std::move(o.hold_);
  }
  return *this;
}

Session::~Session() {
  release();
}

namespace {

// The deletions a dropped connection held back, kept with the slot for the next connection (the slot's lock
// is held).
void keep_held(Slot& s, imap::Conn& conn) {
  imap::HeldExpunges taken = conn.take_held_expunges();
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

// Drops the slot's connection without LOGOUT (closing it at once); its held deletions stay with the slot.
void drop(Slot& s) {
  if (!s.conn) return;
  keep_held(s, *s.conn);
  s.conn.reset();
}

// A login of the account failed (the slot's lock is held): the operations waiting for the slot get its error.
void note_failure(Slot& s, const error::MailError& e) {
  s.last_failure = e;
  s.failed_logins.fetch_add(1);
}

std::atomic<net::Duration::rep> LOGIN_LIMIT{
    std::chrono::duration_cast<net::Duration>(imap::Timeouts{}.login).count()};

}  // namespace

void Session::release() {
  if (slot_ && hold_ && slot_->conn && (slot_->conn->busy() || slot_->conn->closed())) drop(*slot_);
  hold_.release();
  slot_.reset();
  if (call_off_) --call_off_->sessions;
  call_off_.reset();
}

imap::Conn& Session::conn() {
  if (!slot_ || !hold_ || !slot_->conn) {
    std::fputs("Sitzung ist verbunden\n", stderr);
    std::abort();
  }
  return *slot_->conn;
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

asio::awaitable<error::Result<Session>> session(std::string account_id,
                                                std::function<void(std::uint64_t)> asking) {
  auto account = accounts::get(account_id);
  if (!account) co_return std::move(account).error();
  const error::MailError cancelled(error::Code::Unknown, "cancelled");
  // Work that was called off asks for no more of the connection, and stops waiting for it.
  const auto call_off = co_await detail::this_call_off();
  if (call_off && call_off->stop.is_set()) co_return cancelled;
  auto s = slot(account_id);
  const std::uint64_t ticket = ++s->asked;
  if (asking) asking(ticket);
  const std::uint64_t failed_before = s->failed_logins.load();
  net::AsyncMutex::Guard hold;
  if (call_off) {
    using namespace asio::experimental::awaitable_operators;
    auto waited = co_await (s->lock.lock() || call_off->stop.wait());
    if (waited.index() == 0) hold = std::move(std::get<0>(waited));
  } else {
    hold = co_await s->lock.lock();
  }
  if (!hold || (call_off && call_off->stop.is_set())) co_return cancelled;
  Session held(s, std::move(hold), call_off, ticket);

  if (s->conn && !s->conn->busy() && !s->conn->closed()) {
    if (!probe_due(imap::Clock::now() - s->conn->last_used())) co_return std::move(held);
    auto probe = co_await s->conn->noop();
    if (probe) co_return std::move(held);
  }
  drop(*s);  // closed before the new login: never two connections of the account at once
  // A login failed while this operation waited: its answer is this one's too, at once.
  if (s->failed_logins.load() != failed_before && s->last_failure) co_return *s->last_failure;

  auto fresh = co_await connect(std::move(*account));
  if (!fresh) {
    note_failure(*s, fresh.error());
    co_return std::move(fresh).error();  // `held` goes: the slot stays empty
  }
  s->conn.emplace(std::move(*fresh));
  s->conn->adopt_held_expunges(std::move(s->held));
  s->held.clear();
  co_return std::move(held);
}

asio::awaitable<error::Result<void>> Session::reconnect(std::string account_id) {
  if (!slot_ || !hold_) co_return error::MailError(error::Code::Unknown, "cancelled");
  drop(*slot_);  // closed before the new login
  auto account = accounts::get(account_id);
  if (!account) co_return std::move(account).error();
  auto fresh = co_await connect(std::move(*account));
  if (!fresh) {
    note_failure(*slot_, fresh.error());
    co_return std::move(fresh).error();
  }
  slot_->conn.emplace(std::move(*fresh));
  slot_->conn->adopt_held_expunges(std::move(slot_->held));
  slot_->held.clear();
  co_return error::Result<void>();
}

bool Session::called_off() const {
  return call_off_ && call_off_->stop.is_set();
}

bool lost_connection(Session& held, const error::MailError& e) {
  if (held.called_off()) return false;  // called-off work asks for no new connection
  if (e.code != error::Code::Unreachable && e.code != error::Code::Timeout) return false;
  const imap::Conn& conn = held.conn();
  return conn.busy() || conn.closed();
}

net::Duration login_limit() {
  return net::Duration(LOGIN_LIMIT.load());
}

void set_login_limit(net::Duration limit) {
  LOGIN_LIMIT.store(limit.count());
}

asio::awaitable<error::Result<imap::Conn>> connect(model::Account account) {
  auto password = co_await secrets::get(account.id);
  if (!password) co_return std::move(password).error();
  imap::Timeouts limits;
  limits.login = login_limit();
  auto conn = co_await login(account.server, account.email, std::move(*password), limits);
  if (conn) net::reached(logged_in_name(account.id));
  co_return conn;
}

std::string logged_in_name(std::string_view account_id) {
  return "account " + std::string(account_id);
}

asio::awaitable<error::Result<imap::Conn>> login(model::ServerSettings server, std::string user,
                                                 std::string password, imap::Timeouts limits) {
  co_return co_await imap::Conn::login(server.imap_host, server.imap_port, server.imap_security,
                                       std::move(user), std::move(password), limits);
}

asio::awaitable<void> close(std::string account_id) {
  auto s = slot(account_id);
  auto hold = co_await s->lock.lock();
  if (!hold) co_return;
  std::optional<imap::Conn> taken;
  // Deletions it held back stay with the account, for its next connection.
  if (s->conn) keep_held(*s, *s->conn);
  taken.swap(s->conn);
  // Logged out before the slot is free again (3 s at most): the account's next login never runs beside it.
  if (taken) co_await imap::Conn::logout(std::move(*taken));
}

asio::awaitable<void> close_all() {
  for (const auto& account : accounts::list()) co_await close(account.id);
}

}  // namespace mail
