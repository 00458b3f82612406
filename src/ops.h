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
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "model.h"
#include "net/runtime.h"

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

// The queue's state, created empty on first use and never destroyed. Held only for short steps that never
// wait; no other lock is taken while it is held.
struct Guarded {
  std::mutex mutex;
  std::optional<State> state;
};
extern Guarded STATE;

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

}  // namespace ops
