#include "net/runtime.h"

#include <algorithm>
#include <thread>

#include <openssl/crypto.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>

namespace net {

namespace {

// OpenSSL frees its state at exit in a handler that it registers when it is first initialised; a thread that
// ends after that handler leaves its own OpenSSL state (error queue, random generators) behind, and one still
// in a TLS call would use what was freed. Exit handlers run in the reverse order of their registration:
// initialised before a pool is made, OpenSSL cleans up only after the pool's destructor has ended its threads
// (test programs return from main; the desktop program ends with _Exit). Registering the fork handlers, which
// do nothing in OpenSSL 3, is the cheapest initialisation that registers that handler: it loads no
// configuration and no error texts on the caller's thread.
bool openssl_first() {
  return OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) == 1;
}

}  // namespace

asio::thread_pool& runtime() {
  [[maybe_unused]] static const bool openssl = openssl_first();
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

asio::thread_pool& blocking_pool() {
  [[maybe_unused]] static const bool openssl = openssl_first();
  static asio::thread_pool pool(4);
  return pool;
}

void Event::set() {
  std::list<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lk(st_->m);
    if (st_->flag) return;
    st_->flag = true;
    woken.swap(st_->queue);
  }
  for (auto& w : woken) w->complete({});
}

bool Event::is_set() const {
  std::lock_guard lk(st_->m);
  return st_->flag;
}

asio::awaitable<bool> Event::wait() {
  auto ready = [](detail::WaitList& st) { return st.flag; };
  auto [ec] = co_await detail::async_wait_on(st_, ready, asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

struct Task::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  bool ended = false;                // touched on the strand only
  Event done;
};

void Task::cancel() const {
  if (!st_) return;
  asio::post(st_->strand, [st = st_] {
    if (!st->ended) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const {
  return st_ && st_->done.is_set();
}

asio::awaitable<bool> Task::join() const {
  if (!st_) co_return true;
  co_return co_await st_->done.wait();
}

Task spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
  Task t;
  t.st_ = std::make_shared<Task::State>(std::move(ex));
  auto st = t.st_;
  asio::co_spawn(st->strand, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(),
                                              asio::bind_executor(st->strand, [st](std::exception_ptr) {
                                                st->ended = true;
                                                st->done.set();
                                              })));
  return t;
}

Task spawn(asio::awaitable<void> body) {
  return spawn(runtime().get_executor(), std::move(body));
}

}  // namespace net
