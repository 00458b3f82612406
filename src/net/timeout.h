// Deadlines around any wait.
//
//   auto r = co_await net::with_timeout(15s, connect(host, port));   // error::Result<T>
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

#include <exception>
#include <memory>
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

// The caller's cancellation, carried over to the race on its own strand. Emitting and finishing both happen on
// that strand, so a cancellation never reaches the race after it ended.
struct Forward {
  asio::cancellation_signal signal;
  bool done = false;
};

template <class T>
asio::awaitable<std::optional<error::Result<T>>> race_on_strand(Duration limit, asio::awaitable<error::Result<T>> op,
                                                                std::shared_ptr<Forward> forward) {
  std::optional<error::Result<T>> out;
  try {
    auto r = co_await race(limit, std::move(op));
    out.emplace(std::move(r));
  } catch (...) {
    forward->done = true;
    throw;
  }
  forward->done = true;
  co_return out;
}

// Detaches the forwarding from the caller's cancellation slot on every way out.
struct SlotGuard {
  asio::cancellation_slot slot;
  ~SlotGuard() {
    if (slot.is_connected()) slot.clear();
  }
};
}  // namespace detail

template <class T>
asio::awaitable<error::Result<T>> with_timeout(Duration limit, asio::awaitable<error::Result<T>> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (detail::serial(ex)) co_return co_await detail::race(limit, std::move(op));

  auto strand = asio::make_strand(ex);
  auto forward = std::make_shared<detail::Forward>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  detail::SlotGuard caller;
  caller.slot = state.slot();
  if (caller.slot.is_connected()) {
    caller.slot.assign([strand, forward](asio::cancellation_type type) {
      asio::post(strand, [forward, type] {
        if (!forward->done) forward->signal.emit(type);
      });
    });
  }
  // Built in separate statements: g++ 12 mishandles temporaries inside a co_await expression.
  auto racing = detail::race_on_strand(limit, std::move(op), forward);
  auto spawned =
      asio::co_spawn(strand, std::move(racing), asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
  std::optional<error::Result<T>> out = co_await std::move(spawned);
  if (!out) co_return error::MailError(error::Code::Unknown, "the operation ended without a result");
  co_return std::move(*out);
}

}  // namespace net
