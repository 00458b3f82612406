// Deadlines around any wait.
//
//   auto r = co_await net::with_timeout(15s, connect(host, port));   // error::Result<T>
//   auto r = co_await net::with_progress({60s, 1024}, [&] { return reader.transferred(); }, op());
//
// The operation races a timer (or a watchdog) on the caller's executor. Whatever the operation returns first
// wins at once, also a failure (a refused connection is reported as refused, not as a time-out after the
// timer ran out); exceptions escaping the operation become errors too. When the timer fires first the
// operation is cancelled, the call waits until it has unwound, and the result is code timeout without detail.
//
// Callers run inside a task (net::spawn), so the caller's executor is a strand: the operation, the timer and
// the cancellations between them never run on two threads at once, and a cancellation of the caller (posted
// to the same strand) reaches both branches there.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "records/error.h"

namespace net {

// The least a long wait must show to go on: at least `min_bytes` within every `window` (the first full window
// counted from the start of the wait). A peer that keeps a connection busy by dripping a byte now and then
// fails this, while a slow but moving transfer passes however long it takes.
struct Progress {
  Duration window = std::chrono::seconds(60);
  std::uint64_t min_bytes = 1024;
};

namespace detail {
// Runs the operation and turns every exception into an error, so that it always "succeeds" in the race (an
// awaitable_operators `||` completes with the first branch that succeeds).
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

// Samples `count` twelve times per window and returns once a whole window passed in which it grew by less
// than the rule's least.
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
    if (samples.front().first <= now - rule.window && total - samples.front().second < rule.min_bytes)
      co_return;
    samples.emplace_back(now, total);
  }
}
}  // namespace detail

template <class T>
asio::awaitable<error::Result<T>> with_timeout(Duration limit, asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::caught(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return error::MailError(error::Code::Timeout);
}

// Runs the operation while a watchdog samples `count` (a running total of bytes moved) twelve times per
// window; when a whole window has passed in which the count grew by less than `rule.min_bytes`, the operation
// is cancelled, the call waits until it has unwound, and the result is code timeout without detail. Otherwise
// whatever the operation returns, as with_timeout does.
template <class T>
asio::awaitable<error::Result<T>> with_progress(Progress rule, std::function<std::uint64_t()> count,
                                                asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (detail::caught(std::move(op)) || detail::watchdog(rule, std::move(count)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return error::MailError(error::Code::Timeout);
}

}  // namespace net
