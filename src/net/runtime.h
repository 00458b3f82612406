// The net part (src/net/): the runtime (thread pools, tasks, deadlines, the async mutex) and byte streams
// with connect, TLS and STARTTLS, shared by IMAP and SMTP. It may use records and store.
//
// The asynchronous runtime every network module shares: the process-wide thread pools, cancellable tasks,
// running blocking calls off the runtime's threads, and a set-once event.
//
//   net::runtime()          the thread pool on which every task runs
//   net::blocking_pool()    a separate pool for calls that block (secret store, file dialogs, removals)
//   net::spawn(ex, body)    starts `body` on its own strand of `ex`; the returned Task cancels or joins it
//   net::blocking(f)        co_await: runs f() on the blocking pool, resumes on the caller's executor
//   net::block_on(ex, a)    runs an awaitable to its end from a thread that is not a runtime thread
//
// The executor rule: every task starts through net::spawn, on a strand of its own, and runs there to its end;
// net::spawn is the only place that starts a coroutine (tests/layering/check fails on any other co_spawn in
// src/). So everything inside a task — its operations, the races of its deadlines, the cancellation handlers
// installed by its waits — runs one handler at a time, and code inside a task may rely on it.
// Blocking calls leave the task only as plain functions: net::blocking runs one on the blocking pool and
// posts its result back to the waiting task's own executor; no coroutine frame is touched on the blocking
// pool.
//
// Cancellation is asio's per-operation cancellation, and a cancellation signal is emitted only on the
// executor of the operation it cancels (emitting is not thread-safe): Task::cancel posts the emission to the
// task's strand. Every wait inside the task then completes with operation_aborted.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "net/waitlist.h"

namespace net {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The process-wide runtime (at least two threads, one per core). Created on first use, lives until exit.
asio::thread_pool& runtime();
// The process-wide pool for blocking calls (four threads).
asio::thread_pool& blocking_pool();

// A set-once flag that tasks can wait for. Waiting is cancellable; a cancelled waiter leaves the queue.
class Event {
 public:
  Event() : st_(std::make_shared<detail::WaitList>()) {}
  // Sets the flag and wakes every waiter. Thread-safe; later calls do nothing.
  void set();
  bool is_set() const;
  // Completes when the flag is set (true) or the wait was cancelled (false).
  asio::awaitable<bool> wait();

 private:
  std::shared_ptr<detail::WaitList> st_;
};

// A handle to a spawned task. Copies refer to the same task; dropping every handle does not stop the task.
class Task {
 public:
  Task() = default;
  // Asks the task to stop: a terminal cancellation is emitted on the task's strand. Thread-safe; does nothing
  // once the task has ended.
  void cancel() const;
  // Whether the task's body has returned (or thrown).
  bool finished() const;
  // Completes when the task's body has ended; false when this wait itself was cancelled first.
  asio::awaitable<bool> join() const;
  explicit operator bool() const { return static_cast<bool>(st_); }

  struct State;

 private:
  friend Task spawn(asio::any_io_executor ex, asio::awaitable<void> body);
  std::shared_ptr<State> st_;
};

// Starts `body` on a new strand of `ex`. An exception escaping the body is swallowed (bodies report their own
// failures); the task counts as finished either way.
Task spawn(asio::any_io_executor ex, asio::awaitable<void> body);
// The same on the process-wide runtime.
Task spawn(asio::awaitable<void> body);

namespace detail {
// The result of a blocking call on its way back: the value, or the exception it threw.
template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <class F, class R = std::invoke_result_t<F>>
Outcome<R> call_caught(F& f) {
  Outcome<R> out;
  try {
    if constexpr (std::is_void_v<R>)
      f();
    else
      out.value.emplace(f());
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}
}  // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor with f's result. An exception
// thrown by f is rethrown in the caller. The call itself cannot be cancelled: the caller waits until f has
// returned.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto start = [](auto handler, F call) {
    // The caller's executor stays busy (and its pool alive) until the result is back there.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(),
               [handler = std::move(handler), call = std::move(call), work = std::move(work)]() mutable {
                 auto out = detail::call_caught(call);
                 auto ex = work.get_executor();
                 asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
                   std::move(handler)(std::move(out));
                 });
                 work.reset();
               });
  };
  detail::Outcome<R> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::Outcome<R>)>(
          start, asio::use_awaitable, std::move(f));
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

// Runs an awaitable on a new strand of `ex` and waits for its result on the calling thread. The strand keeps
// the awaitable's own branches (a race against a timer) off each other on a multi-threaded pool. Never call
// it from a thread of the executor it waits on.
template <class T>
T block_on(asio::any_io_executor ex, asio::awaitable<T> a) {
  std::promise<T> p;
  auto fut = p.get_future();
  auto wrap = [](asio::awaitable<T> inner, std::promise<T>& out) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        out.set_value();
      } else {
        T v = co_await std::move(inner);
        out.set_value(std::move(v));
      }
    } catch (...) {
      out.set_exception(std::current_exception());
    }
  };
  spawn(std::move(ex), wrap(std::move(a), p));
  return fut.get();
}

template <class T>
T block_on(asio::awaitable<T> a) {
  return block_on(runtime().get_executor(), std::move(a));
}

}  // namespace net
