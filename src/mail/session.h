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

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "net/mutex.h"
#include "records/error.h"
#include "records/model.h"

namespace mail {

// An account's connection slot: a connection used by one operation at a time, and a second one for the
// work that would otherwise wait behind a long or stalled command on the first (made only when an operation
// has waited `patience()` for the first).
struct Slot {
  net::AsyncMutex lock;
  std::optional<imap::Conn> conn;  // only touched while `lock` is held
  net::AsyncMutex spare_lock;
  std::optional<imap::Conn> spare;  // only touched while `spare_lock` is held
  std::mutex held_mutex;            // guards `held` (the two connections' holders touch it)
  imap::HeldExpunges held;          // a dropped connection's held deletions, until the next one takes them
};

// Account id -> slot. An entry, once made, stays for the life of the process (its slot may be empty). The
// table is never destroyed: a connection still in it at exit must not outlive the runtime it belongs to.
struct Slots {
  std::mutex mutex;  // held only to look up or insert one entry
  std::optional<std::map<std::string, std::shared_ptr<Slot>, std::less<>>> table;
};
extern Slots& SLOTS;

// The exclusive hold on one account's connection for the length of one operation. Destroying it unlocks the
// slot and leaves the connection in it for the next operation.
class Session {
 public:
  Session(std::shared_ptr<Slot> slot, net::AsyncMutex::Guard hold, bool spare = false);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // The connection; a session handed out by `session` always has one.
  imap::Conn& conn();

 private:
  std::shared_ptr<Slot> slot_;
  bool spare_ = false;           // holds the slot's second connection
  net::AsyncMutex::Guard hold_;  // declared last: released first
};

// A connection idle for this many whole seconds or more is probed with NOOP before it is handed out.
inline constexpr std::chrono::seconds kProbeAfter{20};
// Whether a connection idle for `elapsed` needs the probe (whole seconds elapsed >= 20).
bool probe_due(std::chrono::steady_clock::duration elapsed);

// How long an operation waits for the account's first connection before it also takes the second one,
// whichever frees first (2 s; tests shorten it).
net::Duration patience();
void set_patience(net::Duration wait);

// The account's slot, made empty on first use. Never fails.
std::shared_ptr<Slot> slot(std::string_view account_id);

// Waits for the account's slot and hands it out with a working connection: a recently used one as it is, an
// older one after a successful NOOP, otherwise a fresh login. An operation that finds the first connection
// held for longer than patience() takes whichever of the two connections frees first, so other work of the
// account never waits behind one stalled command. "noAccount" for an unknown id (slot untouched);
// the errors of `connect` unchanged (the slot then stays empty).
asio::awaitable<error::Result<Session>> session(std::string account_id);

// The account's password from the secret store, then `login` with its server settings and address.
asio::awaitable<error::Result<imap::Conn>> connect(model::Account account);

// A logged-in connection to the account's IMAP server; the whole login is bounded (30 s by default).
asio::awaitable<error::Result<imap::Conn>> login(model::ServerSettings server, std::string user,
                                                 std::string password, imap::Timeouts limits = {});

// Waits for the account's running operations, empties its slot and logs its connections out (3 s bound each).
asio::awaitable<void> close(std::string account_id);
// close() for every stored account, one after another.
asio::awaitable<void> close_all();

}  // namespace mail
