/*
 * Implements the async mutex on a shared wait list whose flag marks it held. lock waits through
 * async_wait_on with a predicate that claims the flag, and try_lock claims it under the list's
 * lock. Releasing either clears the flag or hands ownership to the first queued waiter.
 */
#include "net/mutex.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace net {

void AsyncMutex::Guard::release() {
  if (!st_) return;
  auto st = std::move(st_);
  st_.reset();
  std::shared_ptr<detail::Waiter> next;
  {
    std::lock_guard lk(st->m);
    if (st->queue.empty()) {
      st->flag = false;
    } else {
      // Hand the mutex straight to the first waiter: it stays locked.
      next = std::move(st->queue.front());
      st->queue.pop_front();
    }
  }
  // The waiter is completed only after the list's lock is dropped.
  if (next) next->complete({});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto take = [](detail::WaitList& st) {
    if (st.flag) return false;
    st.flag = true;
    return true;
  };
  auto [ec] = co_await detail::async_wait_on(st_, take, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Guard();
  co_return Guard(st_);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(st_->m);
  if (st_->flag) return Guard();
  st_->flag = true;
  return Guard(st_);
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(st_->m);
  return st_->flag;
}

}  // namespace net
