// Deadlines around any wait.
//
//   auto r = co_await net::with_timeout(15s, connect(host, port));   // error::Result<T>
//   auto r = co_await net::with_progress({60s, 1024}, [&] { return reader.transferred(); }, op());
//
// The operation races a timer. Whatever the operation returns first wins at once, also a failure (a refused
// connection is reported as refused, not as a time-out after the timer ran out); exceptions escaping the
// operation become errors too. When the timer fires first the operation is cancelled, the call waits until it has
// unwound, and the result is code timeout without detail.
//
// Safe on any executor: on a strand the race runs where the caller is; on any other executor (a thread pool
// whose threads could finish the operation and the timer at once) it runs on a strand of its own, and a
// cancellation of the caller reaches it through that strand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "records/error.h"

namespace net {

namespace detail {
// Runs the operation and turns every exception into an error, so that it always "succeeds" in the race.
template <class T>
asio::awaitable<error::Result<T>> caught(asio::awaitable<error::Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (const std::system_error& e) {
    co_return error::MailError::from(e.code());
  } catch (const std::exception& e) {
    co_return error::MailError(error::Code::Unknown, e.what());
  }
}
}  // namespace detail

namespace detail {
// The operation against the timer. Both run on the caller's executor, which must be a strand.
template <class T>
asio::awaitable<error::Result<T>> race(Duration limit, asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (caught(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return error::MailError(error::Code::Timeout);
}

// Whether the executor runs one handler at a time: a strand of the runtime's pools or of an io_context.
// (Asio 1.22's any_executor::target<T>() does not check T, so the type is compared instead.)
inline bool serial(const asio::any_io_executor& ex) {
  const std::type_info& type = ex.target_type();
  return type == typeid(asio::strand<asio::thread_pool::executor_type>) ||
         type == typeid(asio::strand<asio::io_context::executor_type>) ||
         type == typeid(asio::strand<asio::any_io_executor>);
}

// The caller's cancellation, carried over to a race on a strand of its own. The race starts on that strand only
// after the spawn has connected `signal`, so a cancellation that comes earlier waits in `pending`; later ones are
// emitted on the strand, where the race runs, and never after it ended.
struct Forward {
  std::mutex mutex;
  asio::cancellation_signal signal;
  asio::cancellation_type pending = asio::cancellation_type::none;
  bool started = false;
  bool done = false;
};

// Runs the race on the strand; nothing when the caller was cancelled before it could start.
template <class T, class MakeRace>
asio::awaitable<std::optional<error::Result<T>>> run_forwarded(MakeRace make_race, std::shared_ptr<Forward> forward) {
  std::optional<error::Result<T>> out;
  bool cancelled = false;
  {
    std::lock_guard lock(forward->mutex);
    forward->started = true;
    cancelled = forward->pending != asio::cancellation_type::none;
  }
  auto finish = [&forward] {
    std::lock_guard lock(forward->mutex);
    forward->done = true;
  };
  if (cancelled) {
    finish();
    out.emplace(error::MailError::from(asio::error::operation_aborted));
    co_return out;
  }
  try {
    auto r = co_await make_race();
    out.emplace(std::move(r));
  } catch (...) {
    finish();
    throw;
  }
  finish();
  co_return out;
}

// Detaches the forwarding from the caller's cancellation slot on every way out.
struct SlotGuard {
  asio::cancellation_slot slot;
  ~SlotGuard() {
    if (slot.is_connected()) slot.clear();
  }
};

// Runs make_race() on a strand of its own (for callers off a strand) and hands the caller's cancellation to it.
template <class T, class MakeRace>
asio::awaitable<error::Result<T>> off_strand(const asio::any_io_executor& ex, MakeRace make_race) {
  auto strand = asio::make_strand(ex);
  auto forward = std::make_shared<Forward>();
  auto pass_on = [strand, forward](asio::cancellation_type type) {
    std::lock_guard lock(forward->mutex);
    if (forward->done) return;
    if (!forward->started) {
      forward->pending = type;
      return;
    }
    // On the strand the race cannot end between the check and the emission.
    asio::post(strand, [forward, type] {
      bool done = false;
      {
        std::lock_guard inner(forward->mutex);
        done = forward->done;
      }
      if (!done) forward->signal.emit(type);
    });
  };
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  SlotGuard caller;
  caller.slot = state.slot();
  if (caller.slot.is_connected()) caller.slot.assign(pass_on);
  // A cancellation that came before the forwarding was in place.
  if (state.cancelled() != asio::cancellation_type::none) pass_on(state.cancelled());
  // Built in separate statements: g++ 12 mishandles temporaries inside a co_await expression.
  auto racing = run_forwarded<T>(std::move(make_race), forward);
  auto spawned =
      asio::co_spawn(strand, std::move(racing), asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
  std::optional<error::Result<T>> out = co_await std::move(spawned);
  if (!out) co_return error::MailError(error::Code::Unknown, "the operation ended without a result");
  co_return std::move(*out);
}
}  // namespace detail

template <class T>
asio::awaitable<error::Result<T>> with_timeout(Duration limit, asio::awaitable<error::Result<T>> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (detail::serial(ex)) co_return co_await detail::race(limit, std::move(op));
  auto shared = std::make_shared<asio::awaitable<error::Result<T>>>(std::move(op));
  auto racing = detail::off_strand<T>(ex, [limit, shared] { return detail::race(limit, std::move(*shared)); });
  co_return co_await std::move(racing);
}

// The least a long wait must show to go on: at least `min_bytes` within every `window` (the first full window
// counted from the start of the wait). A peer that keeps a connection busy by dripping a byte now and then
// fails this, while a slow but moving transfer passes however long it takes.
struct Progress {
  Duration window = std::chrono::seconds(60);
  std::uint64_t min_bytes = 1024;
};

namespace detail {
// Samples `count` twelve times per window and returns once a whole window passed in which it grew by less than
// the rule's least.
inline asio::awaitable<void> watchdog(Progress rule, std::function<std::uint64_t()> count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Duration tick = std::max<Duration>(rule.window / 12, std::chrono::milliseconds(1));
  // The samples of the last window, oldest first: (time, count).
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  const auto start = Clock::now();
  samples.emplace_back(start, count());
  for (auto next = start + tick;; next += tick) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();
    const std::uint64_t total = count();
    // The newest sample that is at least one window old is where the window starts.
    while (samples.size() > 1 && samples[1].first <= now - rule.window) samples.pop_front();
    if (samples.front().first <= now - rule.window && total - samples.front().second < rule.min_bytes) co_return;
    samples.emplace_back(now, total);
  }
}

// The operation against the watchdog. Both run on the caller's executor, which must be a strand.
template <class T>
asio::awaitable<error::Result<T>> progress_race(Progress rule, std::function<std::uint64_t()> count,
                                                asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (caught(std::move(op)) || watchdog(rule, std::move(count)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return error::MailError(error::Code::Timeout);
}

}  // namespace detail

// Runs the operation while a watchdog samples `count` (a running total of bytes moved) twelve times per window;
// when a whole window has passed in which the count grew by less than `rule.min_bytes`, the operation is
// cancelled, the call waits until it has unwound, and the result is code timeout without detail. Otherwise
// whatever the operation returns, as with_timeout does, and safe on any executor as it is.
template <class T>
asio::awaitable<error::Result<T>> with_progress(Progress rule, std::function<std::uint64_t()> count,
                                                asio::awaitable<error::Result<T>> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (detail::serial(ex)) co_return co_await detail::progress_race(rule, std::move(count), std::move(op));

  // Off a strand as with_timeout: the race on a strand of its own, the caller's cancellation forwarded to it.
  auto shared = std::make_shared<asio::awaitable<error::Result<T>>>(std::move(op));
  auto racing = detail::off_strand<T>(ex, [rule, count = std::move(count), shared]() mutable {
    return detail::progress_race(rule, std::move(count), std::move(*shared));
  });
  co_return co_await std::move(racing);
}

}  // namespace net
