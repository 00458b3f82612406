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
// Cancellation is asio's per-operation cancellation: Task::cancel emits a terminal cancellation on the task's
// strand (emitting is not thread-safe, so it is never done from the caller's thread). Every wait inside the
// task then completes with operation_aborted.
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
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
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
template <class F>
asio::awaitable<std::invoke_result_t<F>> call_blocking(F f) {
  co_return f();
}
}  // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor with f's result. An exception thrown
// by f is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
  co_return co_await asio::co_spawn(blocking_pool(), detail::call_blocking(std::move(f)), asio::use_awaitable);
}

// Runs an awaitable on a new strand of `ex` and waits for its result on the calling thread. The strand keeps the
// awaitable's own branches (a race against a timer) off each other on a multi-threaded pool. Never call it from a
// thread of the executor it waits on.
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
  asio::co_spawn(asio::make_strand(ex), wrap(std::move(a), p), [](std::exception_ptr) {});
  return fut.get();
}

template <class T>
T block_on(asio::awaitable<T> a) {
  return block_on(runtime().get_executor(), std::move(a));
}

}  // namespace net
