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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/runtime.h"
#include "records/error.h"

namespace net {

// The least a long wait must show to go on: at least `min_bytes`, or one whole line, within every `window`
// (the first full window counted from the start of the wait). A peer that keeps a connection busy by dripping
// a byte now and then fails this, while a slow but moving transfer passes, and so does a peer that reports
// its progress in lines of its own while it works.
//
// With a `floor`, the whole wait is bounded too: it may last `floor` plus one second for every `rate` bytes
// moved meanwhile (during this wait, not before it), so that a peer that drips just enough for the rule above
// still cannot hold the wait for ever, while a large transfer over a link at least that fast completes.
struct Progress {
  Duration window = std::chrono::seconds(60);
  std::uint64_t min_bytes = 1024;
  std::optional<Duration> floor;
  std::uint64_t rate = 0;
};

// The counts the watchdog of a wait samples: bytes moved, and whole lines received (may be left empty).
struct Moved {
  std::function<std::uint64_t()> bytes;
  std::function<std::uint64_t()> lines;
};

// A wait for the server that ended by its deadline, said in words: code timeout, detail `what` and
// " within N s" (N the deadline in whole seconds, rounded up), e.g. "no greeting within 10 s".
error::MailError no_answer(std::string_view what, Duration limit);

namespace detail {
// Runs the operation and turns every exception into an error, so that it always "succeeds" in the race (an
// awaitable_operators `||` completes with the first branch that succeeds).
// `finished`, when given, is set once the operation has its result.
template <class T>
asio::awaitable<error::Result<T>> caught(asio::awaitable<error::Result<T>> op, bool* finished = nullptr) {
  struct Mark {
    bool* finished;
    ~Mark() {
      if (finished) *finished = true;
    }
  } mark{finished};
  try {
    co_return co_await std::move(op);
  } catch (const std::system_error& e) {
    co_return error::MailError::from(e.code());
  } catch (const std::exception& e) {
    co_return error::MailError(error::Code::Unknown, e.what());
  }
}

// The deadline's side of a race: ends when the timer runs out. Cancelled once the operation has its result,
// it just ends (no exception is thrown and unwound at every read); cancelled before that (from outside), it
// fails, so that the operation's own answer to the cancellation is the race's result.
inline asio::awaitable<void> deadline(asio::steady_timer& timer, const bool& finished) {
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec && !finished) throw std::system_error(ec);
}

// Samples the counts twelve times per window (and as often as the bound needs) and returns once a whole
// window passed in which the bytes grew by less than the rule's least and no line came (none), or the bound
// passed (the time the wait had).
// Cancelled once the operation has its result (`finished`), it just ends, like `deadline`.
inline asio::awaitable<std::optional<Duration>> watchdog(Progress rule, Moved moved, const bool& finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Duration tick = std::max<Duration>(rule.window / 12, std::chrono::milliseconds(1));
  if (rule.floor) tick = std::max<Duration>(std::min(tick, *rule.floor / 12), std::chrono::milliseconds(1));
  auto lines = [&] { return moved.lines ? moved.lines() : 0; };
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
    std::uint64_t lines;
  };
  // The samples of the last window, oldest first.
  std::deque<Sample> samples;
  const auto start = Clock::now();
  samples.push_back({start, moved.bytes(), lines()});
  const std::uint64_t base = samples.front().bytes;  // the bound earns only what moved during this wait
  for (auto next = start + tick;; next += tick) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!finished) throw std::system_error(ec);
      co_return std::nullopt;
    }
    const auto now = Clock::now();
    const std::uint64_t total = moved.bytes();
    const std::uint64_t seen = lines();
    if (rule.floor) {
      const auto earned =
          rule.rate ? std::chrono::duration_cast<Duration>(std::chrono::seconds((total - base) / rule.rate))
                    : Duration::zero();
      if (now - start >= *rule.floor + earned) co_return *rule.floor + earned;
    }
    // The newest sample that is at least one window old is where the window starts.
    while (samples.size() > 1 && samples[1].at <= now - rule.window) samples.pop_front();
    if (samples.front().at <= now - rule.window && total - samples.front().bytes < rule.min_bytes &&
        seen == samples.front().lines)
      co_return std::nullopt;
    samples.push_back({now, total, seen});
  }
}
}  // namespace detail

template <class T>
asio::awaitable<error::Result<T>> with_timeout(Duration limit, asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  bool finished = false;  // both branches run on the caller's strand
  auto r = co_await (detail::caught(std::move(op), &finished) || detail::deadline(timer, finished));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return error::MailError(error::Code::Timeout);
}

// Runs the operation while a watchdog samples the counts of `moved` (running totals) as `rule` says; when a
// whole window has passed in which the bytes grew by less than `rule.min_bytes` and no line came, the
// operation is cancelled, the call waits until it has unwound, and the result is code timeout without detail;
// when the rule's bound passed, the same with the detail `what` + " within N s" (N the time the wait had).
// Otherwise whatever the operation returns, as with_timeout does.
template <class T>
asio::awaitable<error::Result<T>> with_progress(Progress rule, Moved moved, std::string_view what,
                                                asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  bool finished = false;  // both branches run on the caller's strand
  auto r = co_await (detail::caught(std::move(op), &finished) ||
                     detail::watchdog(rule, std::move(moved), finished));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (const auto& bound = std::get<1>(r)) co_return no_answer(what, *bound);
  co_return error::MailError(error::Code::Timeout);
}

// The same with the bytes alone.
template <class T>
asio::awaitable<error::Result<T>> with_progress(Progress rule, std::function<std::uint64_t()> count,
                                                asio::awaitable<error::Result<T>> op) {
  co_return co_await with_progress(rule, Moved{std::move(count), {}}, "no complete answer", std::move(op));
}

}  // namespace net
