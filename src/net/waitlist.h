// The queue of suspended waiters behind the async mutex and the event: each waiter is a completion handler
// that is completed exactly once, either woken (no error) or cancelled (operation_aborted). A cancelled
// waiter is taken out of the queue under the lock, so a later wake never goes to it.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace net::detail {

struct Waiter {
  virtual ~Waiter() = default;
  // Posts the handler to its own executor with `ec`. Called at most once, never under the list's lock.
  virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
  void complete(std::error_code ec) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// The state shared by a primitive, its waiters' cancellation handlers and its guards.
struct WaitList {
  std::mutex m;
  bool flag = false;  // the mutex: locked; the event: set
  std::list<std::shared_ptr<Waiter>> queue;

  // Removes `w` if it is still queued; true when it was.
  bool remove(const std::shared_ptr<Waiter>& w) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it == w) {
        queue.erase(it);
        return true;
      }
    }
    return false;
  }
};

// Installed in the waiter's cancellation slot: takes the waiter out of the queue and completes it with
// operation_aborted, unless it was woken already.
class CancelWaiter {
 public:
  CancelWaiter(std::shared_ptr<WaitList> st, std::weak_ptr<Waiter> w)
      : st_(std::move(st)), w_(std::move(w)) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    auto w = w_.lock();
    if (!w) return;
    bool removed;
    {
      std::lock_guard lk(st_->m);
      removed = st_->remove(w);
    }
    if (removed) w->complete(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<WaitList> st_;
  std::weak_ptr<Waiter> w_;
};

// Suspends the handler in `st`'s queue unless `ready` (called under the lock) says it may go on at once.
// `ready` may change the state (for example take the mutex).
template <class Token, class Ready>
auto async_wait_on(std::shared_ptr<WaitList> st, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [st = std::move(st), ready](auto handler) mutable {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(st->m);
        if (ready(*st)) {
          lk.unlock();
          WaiterImpl<H>(std::move(handler)).complete({});
          return;
        }
        auto w = std::make_shared<WaiterImpl<H>>(std::move(handler));
        // The cancellation handler goes in before the waiter becomes visible to wakers.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(st, std::weak_ptr<Waiter>(w));
        st->queue.push_back(std::move(w));
      },
      token);
}

}  // namespace net::detail
