// An asynchronous mutex: `co_await m.lock()` suspends the task (never a thread) until the mutex is free and
// returns a guard that releases it when it goes out of scope, on every way out (return, exception,
// cancellation of the task). Waiters are served first come, first served; a waiter whose wait is cancelled
// leaves the queue and gets an empty guard. Thread-safe: tasks on any threads may share one mutex.
//
//   net::AsyncMutex slot;
//   auto guard = co_await slot.lock();
//   if (!guard) co_return ...;          // the wait was cancelled
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "net/waitlist.h"

namespace net {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Whether this guard holds the mutex.
    explicit operator bool() const { return static_cast<bool>(st_); }
    // Releases the mutex early (the next waiter gets it); later calls do nothing.
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::WaitList> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::WaitList> st_;
  };

  AsyncMutex() : st_(std::make_shared<detail::WaitList>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex. An empty guard means the wait was cancelled.
  asio::awaitable<Guard> lock();
  // Takes the mutex when it is free; an empty guard otherwise.
  Guard try_lock();
  // Whether some guard holds the mutex now (a snapshot, for diagnostics and tests).
  bool locked() const;

 private:
  std::shared_ptr<detail::WaitList> st_;
};

}  // namespace net
