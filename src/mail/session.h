// The mail part (src/mail/): the operations behind the commands (sessions, folders, lists, reading, flags,
// search, sending, bulk actions, the undoable operation queue, the new-mail watcher, adding accounts). It may
// use every part of the core; only the shell uses it. Every function that talks to a server returns
// error::Result; nothing here throws across its boundary.
//
// Sessions: the one connection per account that every operation shares.
//
//   auto held = co_await mail::session(account_id);    // exclusive use of the account's connection
//   if (!held) co_return held.error();
//   imap::Conn& conn = held->conn();
//   ...                                                 // released when `held` goes out of scope
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "net/mutex.h"
#include "net/runtime.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

namespace detail {
struct CallOff;
}

// An account's connection slot: at most one connection, used by one operation at a time, so that the
// account's commands reach the server in the order its operations were made.
struct Slot {
  net::AsyncMutex lock;
  std::optional<imap::Conn> conn;  // only touched while `lock` is held
  imap::HeldExpunges held;         // a dropped connection's held deletions, until the next one takes them
  std::atomic<std::uint64_t> asked{0};  // how often the slot was asked for: each ask's number
  // How many logins of the account failed so far, and the last one's error (touched while `lock` is held;
  // the count is read before waiting for it). An operation that waited while a login failed gets that
  // failure as its own answer instead of trying again: one attempt answers everything queued behind it.
  std::atomic<std::uint64_t> failed_logins{0};
  std::optional<error::MailError> last_failure;
};

// Account id -> slot. An entry, once made, stays for the life of the process (its slot may be empty). The
// table is never destroyed: a connection still in it at exit must not outlive the runtime it belongs to.
struct Slots {
  std::mutex mutex;  // held only to look up or insert one entry
  std::optional<std::map<std::string, std::shared_ptr<Slot>, std::less<>>> table;
};
extern Slots& SLOTS;

// The exclusive hold on one account's connection for the length of one operation. Destroying it unlocks the
// slot and leaves the connection in it for the next operation; a connection left in the middle of a command
// (the operation was abandoned, or the command failed on the transport) or closed by the server is closed
// and dropped first, so that no later login of the account ever runs beside it.
class Session {
 public:
  Session(std::shared_ptr<Slot> slot, net::AsyncMutex::Guard hold,
          std::shared_ptr<detail::CallOff> call_off = nullptr, std::uint64_t ticket = 0);
  Session(Session&& o) noexcept = default;
  Session& operator=(Session&& o) noexcept;
  ~Session();

  // The connection; a session handed out by `session` always has one.
  imap::Conn& conn();
  // Replaces the connection by a fresh login, still holding the slot (the old one is closed first). On
  // failure the session is left without a connection and must only be released.
  asio::awaitable<error::Result<void>> reconnect(std::string account_id);
  // Whether the work holding the session was called off (mail/cancel.h).
  bool called_off() const;
  // The number of the ask that the session answered (see `session`).
  std::uint64_t ticket() const { return ticket_; }

 private:
  void release();

  std::shared_ptr<Slot> slot_;
  std::shared_ptr<detail::CallOff> call_off_;  // of the work holding it, when that can be called off
  std::uint64_t ticket_ = 0;
  net::AsyncMutex::Guard hold_;  // declared last: released first
};

// A connection idle for this many whole seconds or more is probed with NOOP before it is handed out.
inline constexpr std::chrono::seconds kProbeAfter{20};
// Whether a connection idle for `elapsed` needs the probe (whole seconds elapsed >= 20).
bool probe_due(std::chrono::steady_clock::duration elapsed);

// The account's slot, made empty on first use. Never fails.
std::shared_ptr<Slot> slot(std::string_view account_id);

// Waits for the account's slot and hands it out with a working connection: a recently used one as it is, an
// older one after a successful NOOP, otherwise a fresh login. Operations of one account wait for each other
// in the order they asked; those that waited while a login of the account failed get that login's error
// without a login of their own. "noAccount" for an unknown id (slot untouched); "unknown", "cancelled" when
// the work asking was called off (mail/cancel.h); the errors of `connect` unchanged (the slot then stays
// empty). Each ask is numbered (1, 2, ... per account, in the order the asks came; the session's `ticket`),
// and `asking`, when given, is told that number before the wait starts.
asio::awaitable<error::Result<Session>> session(std::string account_id,
                                                std::function<void(std::uint64_t)> asking = {});

// Whether an operation that failed with `e` lost its connection on the way: the transport failed
// (unreachable, timeout) and the connection is left in the middle of a command or closed.
bool lost_connection(Session& held, const error::MailError& e);

// Runs `step(conn)` on the account's connection. A step that changes nothing on the server and lost its
// connection on the way (the server closed it while it was idle, or the path to it went dead) runs once more
// on a fresh connection, under the same hold, so that no other operation of the account comes between; a
// failed login then leaves the first failure as the result.
template <class T, class Step>
asio::awaitable<error::Result<T>> read_only(std::string account_id, Step step) {
  auto held = co_await session(account_id);
  if (!held) co_return held.error();
  auto first = co_await step(held->conn());
  if (first || !lost_connection(*held, first.error())) co_return first;
  auto renewed = co_await held->reconnect(account_id);
  if (!renewed) co_return first;
  co_return co_await step(held->conn());
}

// The account's password from the secret store, then `login` with its server settings and address. A login
// that succeeds is announced under `logged_in_name` (net::reached).
asio::awaitable<error::Result<imap::Conn>> connect(model::Account account);

// The name under which a successful login of the account's session is announced: the account's watcher,
// backing off after a failure, then tries again at once.
std::string logged_in_name(std::string_view account_id);

// The bound of the whole login that `connect` makes (30 s; tests shorten it).
net::Duration login_limit();
void set_login_limit(net::Duration limit);

// A logged-in connection to the account's IMAP server; the whole login is bounded (30 s by default).
asio::awaitable<error::Result<imap::Conn>> login(model::ServerSettings server, std::string user,
                                                 std::string password, imap::Timeouts limits = {});

// Waits for the account's running operation, empties its slot and logs the connection out (3 s bound) before
// the next operation of the account may log in.
asio::awaitable<void> close(std::string account_id);
// close() for every stored account, one after another.
asio::awaitable<void> close_all();

}  // namespace mail
