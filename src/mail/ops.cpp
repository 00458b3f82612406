// The queue of delayed operations: scheduling with a delay task, undo, the run, and the flush.

#include <cstdio>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/bulk.h"
#include "mail/ops.h"
#include "mail/send.h"
#include "mail/session.h"
#include "store/drafts.h"
#include "store/events.h"
#include "store/store.h"

namespace ops {

std::atomic<bool> CLOSING{false};

namespace {

struct HookSlot {
  std::mutex mutex;
  std::optional<Hooks> hooks;
};
HookSlot HOOKS;

Hooks hooks() {
  std::lock_guard lock(HOOKS.mutex);
  if (!HOOKS.hooks) HOOKS.hooks = default_hooks();
  return *HOOKS.hooks;
}

// A random version-4 UUID in its hyphenated lower-case form.
std::string new_id() {
  const std::string hex = store::random_hex32();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

asio::awaitable<void> sleep_until(net::Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(net::Duration d) {
  co_await sleep_until(net::Clock::now() + d);
}

// Waits until `due` (an undo cancels the wait), then starts the run without waiting for it.
asio::awaitable<void> delayed(std::string id, net::Clock::time_point due,
                              std::function<asio::awaitable<void>(net::Clock::time_point)> wait_until) {
  if (wait_until)
    co_await wait_until(due);
  else
    co_await sleep_until(due);
  net::spawn(run(std::move(id)));
}

void unhide(State& s, const Op& op) {
  if (const auto* b = std::get_if<Op::Bulk>(&op.v))
    for (const auto& r : b->refs) s.hidden.erase(r);
}

// Starts the runs of every pending operation; how many were pending.
std::size_t start_pending() {
  auto ids = with_state([](State& s) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : s.pending) out.push_back(id);
    return out;
  });
  for (auto& id : ids) net::spawn(run(std::move(id)));
  return ids.size();
}

}  // namespace

Hooks default_hooks() {
  Hooks h;
  h.send = &mail::send_draft;
  h.bulk = &mail::apply_bulk;
  return h;
}

void configure(Hooks h) {
  std::lock_guard lock(HOOKS.mutex);
  HOOKS.hooks = std::move(h);
}

model::PendingOp schedule(Op op) {
  std::string id = new_id();
  with_state([&](State& s) {
    if (const auto* b = std::get_if<Op::Bulk>(&op.v)) s.hidden.insert(b->refs.begin(), b->refs.end());
    s.pending.emplace(id, Pending{std::move(op), std::nullopt});
  });
  if (CLOSING.load()) {
    // The program is exiting: nothing may wait for a delay that would outlive it.
    net::spawn(run(id));
    return model::PendingOp{id, 0};
  }
  // The delay counts from now, not from when the task first runs.
  Hooks h = hooks();
  const net::Clock::time_point due = (h.now ? h.now() : net::Clock::now()) + h.delay;
  net::Task task = net::spawn(delayed(id, due, std::move(h.wait_until)));
  with_state([&](State& s) {
    if (auto it = s.pending.find(id); it != s.pending.end()) it->second.delay = task;
  });
  return model::PendingOp{id, kDelayMs};
}

model::PendingOp schedule_send(model::Draft draft) {
  (void)drafts::save(draft);  // a failure is logged; the send goes on
  return schedule(Op{Op::Send{std::move(draft)}});
}

error::Result<model::Undone> undo(const std::string& op_id) {
  auto taken = with_state([&](State& s) -> std::optional<Pending> {
    auto it = s.pending.find(op_id);
    if (it == s.pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    s.pending.erase(it);
    unhide(s, p.op);
    return p;
  });
  if (!taken) return error::MailError(error::Code::Unknown, "already done");
  if (taken->delay) taken->delay->cancel();
  model::Undone out;
  if (auto* send = std::get_if<Op::Send>(&taken->op.v)) out.draft = std::move(send->draft);
  return out;
}

asio::awaitable<void> run(std::string op_id) {
  auto taken = with_state([&](State& s) -> std::optional<Pending> {
    auto it = s.pending.find(op_id);
    if (it == s.pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    s.pending.erase(it);
    RUNNING.fetch_add(1);
    return p;
  });
  if (!taken) co_return;

  const Hooks h = hooks();
  model::OpKind kind = model::OpKind::Send;
  error::Result<void> result{};
  std::optional<std::string> unfiled;
  try {
    if (auto* send = std::get_if<Op::Send>(&taken->op.v)) {
      const std::string draft_id = send->draft.id;
      auto sent = co_await h.send(std::move(send->draft));
      if (sent) {
        (void)drafts::remove(draft_id);
        // Sent, but its copy is not filed (yet, or ever): the success says so, for the interface to tell the
        // user.
        if (sent->unfiled)
          unfiled = std::string(sent->kept ? mail::kCopyNotFiled : mail::kCopyNotInSent) + ": " +
                    sent->unfiled->text();
      } else {
        result = std::move(sent).error();
      }
    } else {
      kind = model::OpKind::Bulk;
      auto& bulk = std::get<Op::Bulk>(taken->op.v);
      result = co_await h.bulk(bulk.refs, bulk.action);
    }
  } catch (const std::exception& e) {
    // A cancelled or broken run still ends as a failure that the interface hears about.
    result = error::MailError(error::Code::Unknown, e.what());
  }
  with_state([&](State& s) { unhide(s, taken->op); });

  model::MailEvent::OpDone done;
  done.op_id = op_id;
  done.kind = kind;
  done.ok = result.ok();
  if (!result) {
    std::fprintf(stderr, "[ops] %s: %s\n", model::text_name(kind), result.error().text().c_str());
    done.error = result.error().code;
    done.detail = result.error().detail;
  } else {
    done.detail = std::move(unfiled);
  }
  model::MailEvent event;
  event.v = std::move(done);
  events::emit(std::move(event));
  RUNNING.fetch_sub(1);
}

asio::awaitable<void> flush() {
  const Hooks h = hooks();
  start_pending();
  for (unsigned i = 0; i < h.polls; ++i) {
    if (idle()) co_return;
    co_await sleep_for(h.poll);
    // What was scheduled meanwhile runs in this flush too.
    start_pending();
  }
}

asio::awaitable<void> close() {
  CLOSING.store(true);
  co_await flush();
}

asio::awaitable<error::Result<model::PendingOp>> bulk(std::vector<model::MessageRef> refs,
                                                      model::BulkAction action) {
  using Kind = model::BulkAction::Kind;
  if (action.kind == Kind::Seen || action.kind == Kind::Flagged) {
    const Hooks h = hooks();
    auto applied = co_await h.bulk(std::move(refs), std::move(action));
    if (!applied) co_return std::move(applied).error();
    co_return model::PendingOp{"", 0};
  }
  Op op{Op::Bulk{std::move(refs), std::move(action)}};
  co_return schedule(std::move(op));
}

}  // namespace ops
