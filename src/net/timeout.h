// Deadlines around any wait.
//
//   auto r = co_await net::with_timeout(15s, connect(host, port));   // error::Result<T>
//
// The operation races a timer. Whatever the operation returns first wins at once, also a failure (a refused
// connection is reported as refused, not as a time-out after the timer ran out); exceptions escaping the
// operation become errors too. When the timer fires first the operation is cancelled, the call waits until it has
// unwound, and the result is code timeout without detail.
#pragma once

#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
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

template <class T>
asio::awaitable<error::Result<T>> with_timeout(Duration limit, asio::awaitable<error::Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::caught(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return error::MailError(error::Code::Timeout);
}

}  // namespace net
