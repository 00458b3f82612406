// One IMAP connection per account, handed to one operation at a time: made on demand, probed when it has been
// idle, replaced silently when it broke, logged out when the account is closed.

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "mail/session.h"
#include "store/accounts.h"
#include "store/secrets.h"

namespace mail {

Slots& SLOTS = *new Slots();  // never destroyed (see mail.h)

Session::Session(std::shared_ptr<Slot> slot, net::AsyncMutex::Guard hold)
    : slot_(std::move(slot)), hold_(std::move(hold)) {}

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

asio::awaitable<error::Result<Session>> session(std::string account_id) {
  auto account = accounts::get(account_id);
  if (!account) co_return std::move(account).error();
  auto s = slot(account_id);
  auto hold = co_await s->lock.lock();
  if (!hold) co_return error::MailError(error::Code::Unknown, "cancelled");

  if (s->conn && !s->conn->busy() && !s->conn->closed()) {
    if (!probe_due(imap::Clock::now() - s->conn->last_used())) co_return Session(s, std::move(hold));
    auto probe = co_await s->conn->noop();
    if (probe) co_return Session(s, std::move(hold));
  }
  // Dropped without LOGOUT; the deletions it held back go to its successor.
  if (s->conn) s->held = s->conn->take_held_expunges();
  s->conn.reset();

  auto fresh = co_await connect(std::move(*account));
  if (!fresh) co_return std::move(fresh).error();  // `hold` goes: the slot stays empty
  s->conn.emplace(std::move(*fresh));
  s->conn->adopt_held_expunges(std::move(s->held));
  s->held.clear();
  co_return Session(s, std::move(hold));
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
  std::optional<imap::Conn> taken;
  {
    auto hold = co_await s->lock.lock();
    if (!hold) co_return;
    // Deletions it held back stay with the account, for its next connection.
    if (s->conn) s->held = s->conn->take_held_expunges();
    taken.swap(s->conn);
  }
  if (taken) co_await imap::Conn::logout(std::move(*taken));
}

asio::awaitable<void> close_all() {
  for (const auto& account : accounts::list()) co_await close(account.id);
}

}  // namespace mail
