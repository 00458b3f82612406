// The new-mail watcher: one background task per account that keeps its own IMAP connection (never the
// account's session), waits in IDLE on INBOX for up to 80 s at a time (or polls with NOOP every 60 s when
// the server has no IDLE), tells the interface when INBOX changed ("folderChanged") or got new mail
// ("newMail") and hands new unread messages to the notification sink.
//
//   watcher::start_all();          // one task per stored account that has none yet (inside the runtime)
//   watcher::stop(account_id);     // cancels it; its connection is dropped without LOGOUT
//   watcher::stop_all();           // every stored account's watcher (exit)
//
// After a failure a watcher reconnects after 5, 10, 20, 40, 80, 160, then 300 s, or as soon as the account's
// own session logs in or the network comes back (net::reached), with the count started again; after 1800 s
// when the login was refused or the secret store failed; it ends by itself when its account is gone. Other
// connections to the same host (other accounts', SMTP) leave its waits alone. Nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "imap/conn.h"
#include "net/runtime.h"
#include "records/error.h"

namespace watcher {

// Account id -> its watcher task. A watcher that ended by itself leaves its entry behind.
struct Tasks {
  std::mutex mutex;  // held for one lookup and insertion or removal, never across a wait
  std::optional<std::map<std::string, net::Task>> table;
};
extern Tasks TASKS;

// Waits for the given time; a cancelled task's wait ends with an exception like any other wait.
using Sleeper = std::function<asio::awaitable<void>(net::Duration)>;

// The waits of a watcher. The defaults are the program's; tests shorten them or record them.
struct Timing {
  // One IDLE, then DONE and a new IDLE. The server's answer to DONE shows that the connection still works: a
  // path that stopped forwarding is found out within this and the 15 s that DONE's answer may take.
  net::Duration idle = std::chrono::seconds(80);
  net::Duration poll = std::chrono::seconds(60);  // between two NOOPs without IDLE
  Sleeper sleep;                                  // empty: a real timer
  imap::Timeouts limits;                          // the limits of the watcher's own connection
};
// Replaces the timing of watchers started from now on (tests).
void configure(Timing timing);

// The back-off before the next cycle: 1800 s after "auth" or "storage"; otherwise 5 × 2^min(failures, 6) s,
// at most 300 s.
net::Duration backoff(error::Code code, std::uint32_t failures);

// Starts a watcher for every stored account that has no entry in TASKS. Must run inside the runtime.
void start_all();
// Cancels the account's watcher and removes its entry; nothing when there is none.
void stop(const std::string& account_id);
// stop() for every stored account.
void stop_all();

// The watcher task: cycles until its account is gone (or it is cancelled).
asio::awaitable<void> watch(std::string account_id);
// One cycle: connect, select INBOX, catch up (after a failed cycle), then watch until something fails.
// Returns only with the error that ended it. The next expected UID is 0 until the first cycle learned where
// INBOX ends; it is 2^32 once a message with the highest possible UID (4294967295) was seen: no later message
// can then be new.
asio::awaitable<error::MailError> round(const std::string& account_id, std::uint32_t& failures,
                                        std::uint64_t& next_uid);
// Where the watcher starts on the selected INBOX: the UIDNEXT of the SELECT; without one, the UIDNEXT of
// "STATUS INBOX (UIDNEXT)"; without that, the highest UID present + 1 ("UID FETCH * (UID)", then "UID SEARCH
// ALL"); 1 only for an empty mailbox. Messages present at the start are thus never reported.
asio::awaitable<error::Result<std::uint64_t>> start_uid(imap::Conn& conn, const imap::Selected& inbox);
// "folderChanged" for the account's INBOX.
void changed(const std::string& account_id);
// Fetches INBOX from `next_uid` on; when something new came: next_uid moves past it, "newMail" is emitted and
// the unseen, non-draft messages that the cache does not know as seen go to the notification sink.
asio::awaitable<error::Result<void>> notify_new(imap::Conn& conn, const std::string& account_id,
                                                std::uint64_t& next_uid);

}  // namespace watcher
