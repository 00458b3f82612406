// Delayed operations: the shared state of the queue (what is waiting, what is running, which messages are on
// their way out) and the filter that keeps those messages out of every list the core answers with.
//
//   auto ids = ops::with_state([](ops::State& s) { ... return ...; });   // short, never waits
//   page = ops::hide_leaving(std::move(page));                          // last step of a list or search
//
// A message named by a waiting or running bulk operation is hidden until that operation has run or has been
// undone; a draft being sent hides nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/send.h"
#include "net/runtime.h"
#include "records/error.h"
#include "records/model.h"

namespace ops {

// ---- operation state ----

// One queued operation: a draft to send, or a bulk action on a list of messages.
struct Op {
  struct Send {
    model::Draft draft;
    bool operator==(const Send&) const = default;
  };
  struct Bulk {
    std::vector<model::MessageRef> refs;
    model::BulkAction action;
    bool operator==(const Bulk&) const = default;
  };
  std::variant<Send, Bulk> v;

  bool operator==(const Op&) const = default;
};

// A pending operation and the task that waits out its delay (absent until that task is started).
struct Pending {
  Op op;
  std::optional<net::Task> delay;
};

struct State {
  // Operation id -> operation, from its scheduling until it starts running or is undone.
  std::map<std::string, Pending> pending;
  // The messages of every bulk operation from its scheduling until it has run or is undone. A set: a message
  // named by two operations is in it once, and the first of them to end removes it.
  std::unordered_set<model::MessageRef, model::MessageRefHash> hidden;
};

// The queue's state, created empty on first use and never destroyed (not even at exit, where the tasks it
// refers to must not outlive the runtime). Held only for short steps that never wait; no other lock is taken
// while it is held.
struct Guarded {
  std::mutex mutex;
  std::optional<State> state;
};
extern Guarded& STATE;

// Operations that have left `pending` and are executing. Raised in the locked step that removes the pending
// entry, lowered at the very end of a run.
extern std::atomic<std::size_t> RUNNING;

// Runs `change` on the locked state (created empty when there is none) and returns its result.
template <class F>
auto with_state(F&& change) -> std::invoke_result_t<F, State&> {
  std::lock_guard lock(STATE.mutex);
  if (!STATE.state) STATE.state.emplace();
  return std::forward<F>(change)(*STATE.state);
}

// True when nothing is pending and nothing is running.
bool idle();

// The page without the messages that a queued operation is moving away; "total" lowered by their number
// (never below 0). Order, folder, "hasMore" and "fromCache" stay.
model::MessagePage hide_leaving(model::MessagePage page);

// ---- the queue ----
//
//   auto pending = ops::schedule_send(draft);        // {"opId":"…","delayMs":5000}; runs 5 s later
//   auto undone = ops::undo(pending.op_id);          // within the delay: the draft comes back
//   co_await ops::flush();                           // everything pending runs now ("flush_ops")
//   co_await ops::close();                           // exit: flush, and from now on nothing waits
//
// Every operation runs at most once: only the run that takes it out of `pending` carries it out. When it has
// run, "opDone" goes to the mail-event sink; a failure also writes one "[ops] " line.

// The undo window, as the interface is told it.
inline constexpr std::uint64_t kDelayMs = 5000;

// What carries an operation out, and how long the queue waits. The defaults are the program's; tests replace
// them with `configure`.
struct Hooks {
  std::function<asio::awaitable<error::Result<mail::Sent>>(model::Draft)> send;
  std::function<asio::awaitable<error::Result<void>>(std::vector<model::MessageRef>, model::BulkAction)> bulk;
  net::Duration delay = std::chrono::milliseconds(kDelayMs);  // from scheduling to the run
  net::Duration poll = std::chrono::milliseconds(100);        // a flush checks this often whether all ended
  unsigned polls = 600;                                       // ... and gives up after this many checks
  // The clock the delay is measured on: its time, and a wait until a time on it (cancellable). Empty: the
  // steady clock and a steady timer. Tests give a clock they move by hand.
  std::function<net::Clock::time_point()> now;
  std::function<asio::awaitable<void>(net::Clock::time_point)> wait_until;
};
// The program's hooks: mail::send_draft, mail::apply_bulk, 5 s, 100 ms, 600, the steady clock.
Hooks default_hooks();
// Replaces the hooks (tests). Operations already waiting keep the delay they were scheduled with.
void configure(Hooks hooks);

// Set once the program has begun to exit: from then on an operation runs as soon as it is scheduled, so that
// nothing the user saw accepted is left waiting when the process ends.
extern std::atomic<bool> CLOSING;

// Queues the operation: its messages hidden (bulk), its delay started. Never fails.
model::PendingOp schedule(Op op);
// Saves the draft locally (a failure there does not stop the send), then queues it. Never fails.
model::PendingOp schedule_send(model::Draft draft);
// Takes a pending operation back: the draft of a send, nothing for a bulk action (its messages reappear).
// "unknown", "already done" when the id is not pending (run, running, undone, or never issued).
error::Result<model::Undone> undo(const std::string& op_id);
// Carries the operation out if it is still pending (else nothing): the draft sent and its local file removed,
// or the bulk action applied; its messages shown again; "opDone" emitted.
asio::awaitable<void> run(std::string op_id);
// Runs every pending operation now, also those scheduled while it waits, and returns when none is pending or
// running (checking every 100 ms, at most 600 times). Never fails.
asio::awaitable<void> flush();
// The exit's flush: sets CLOSING, then flush().
asio::awaitable<void> close();

// The body of "mail_bulk": the flag actions at once (an empty id and 0 on success, or their failure), every
// other action queued.
asio::awaitable<error::Result<model::PendingOp>> bulk(std::vector<model::MessageRef> refs,
                                                      model::BulkAction action);

}  // namespace ops
