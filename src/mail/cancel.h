// Work the interface can call off while it runs, by an id it chose: the account test, reading a message, a
// search. The work races the cancel; a cancelled one stops at once (a command it had on the wire leaves its
// connection busy, so the next operation of the account logs in afresh) and fails with "unknown",
// "cancelled".
//
//   auto r = co_await mail::cancellable(op_id, get_message(ref));   // elsewhere: mail::cancel(op_id)
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "net/runtime.h"
#include "net/timeout.h"
#include "records/error.h"

namespace mail {

namespace detail {
// Registers running work under its id for as long as it lives; its event is set when the work is to stop
// (at once when a cancel of that id came before the work started).
class Cancellable {
 public:
  explicit Cancellable(std::string id);
  ~Cancellable();
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  net::Event& stop() { return *stop_; }

 private:
  std::string id_;
  std::shared_ptr<net::Event> stop_;
};
}  // namespace detail

// Cancels the running work started with `id`; true when some was running. An id whose work has not started
// yet is remembered (the most recent few), so that a cancel that overtakes its work still stops it as soon as
// it starts.
bool cancel(const std::string& id);

// Runs `work`, which cancel(id) stops; an empty id runs it as it is.
template <class T>
asio::awaitable<error::Result<T>> cancellable(std::string id, asio::awaitable<error::Result<T>> work) {
  if (id.empty()) co_return co_await std::move(work);
  detail::Cancellable entry(std::move(id));
  const error::MailError cancelled(error::Code::Unknown, "cancelled");
  if (entry.stop().is_set()) co_return cancelled;
  // Whichever ends first cancels the other; commands run on a strand, so the two never complete at once.
  using namespace asio::experimental::awaitable_operators;
  auto working = net::detail::caught(std::move(work));
  auto waiting = entry.stop().wait();
  auto r = co_await (std::move(working) || std::move(waiting));
  if (r.index() == 1) co_return cancelled;
  co_return std::move(std::get<0>(r));
}

}  // namespace mail
