// Work the interface can call off while it runs, by an id it chose: the account test, reading a message, a
// search. The work runs as a task of its own, and a call-off answers the caller at once with "unknown",
// "cancelled". The work itself stops at its next step: it asks for no more of the account's connection
// (mail::session refuses a called-off task). A command it has on the wire runs to its tagged answer on the
// same connection, so the next operation of the account goes on without a new login; only when that takes
// longer than drain_limit() (a stalled server) is the work cancelled, and its connection closed before the
// account logs in again. Work that holds no connection when it is called off is cancelled at once.
//
//   auto r = co_await mail::cancellable(op_id, get_message(ref));   // elsewhere: mail::cancel(op_id)
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "net/runtime.h"
#include "net/timeout.h"
#include "records/error.h"

namespace mail {

// How long a called-off command may still run to its answer before its work is cancelled (3 s; tests change
// it).
net::Duration drain_limit();
void set_drain_limit(net::Duration limit);

namespace detail {

// The call-off of one piece of work: set when it is to stop, and how many of the account's sessions it holds.
struct CallOff {
  net::Event stop;
  std::atomic<int> sessions{0};
};

// Registers running work under its id for as long as it lives; its call-off is set at once when a cancel of
// that id came before the work started.
class Cancellable {
 public:
  explicit Cancellable(std::string id);
  ~Cancellable();
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  const std::shared_ptr<CallOff>& call_off() const { return call_off_; }

 private:
  std::string id_;
  std::shared_ptr<CallOff> call_off_;
};

// Ties the task that runs on `ex` to a call-off for as long as it lives, so that this_call_off() finds it.
class Watch {
 public:
  Watch(asio::any_io_executor ex, std::shared_ptr<CallOff> call_off);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  asio::any_io_executor ex_;
};

// The call-off of the task the caller runs in; none for work that cannot be called off.
asio::awaitable<std::shared_ptr<CallOff>> this_call_off();

// Waits until the task has ended or `limit` has passed, then cancels it (nothing once it has ended).
asio::awaitable<void> cancel_after(net::Task task, net::Duration limit);

template <class T>
struct Outcome {
  std::optional<error::Result<T>> value;
  net::Event done;
};

template <class T>
asio::awaitable<void> run_watched(asio::awaitable<error::Result<T>> work, std::shared_ptr<Outcome<T>> out,
                                  std::shared_ptr<CallOff> call_off) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Watch watch(ex, std::move(call_off));
  auto r = co_await net::detail::caught(std::move(work));
  out->value.emplace(std::move(r));
  out->done.set();
}

}  // namespace detail

// Cancels the running work started with `id`; true when some was running. An id whose work has not started
// yet is remembered (the most recent few), so that a cancel that overtakes its work still stops it as soon as
// it starts.
bool cancel(const std::string& id);

// Runs `work`, which cancel(id) calls off; an empty id runs it as it is.
template <class T>
asio::awaitable<error::Result<T>> cancellable(std::string id, asio::awaitable<error::Result<T>> work) {
  if (id.empty()) co_return co_await std::move(work);
  detail::Cancellable entry(std::move(id));
  const error::MailError cancelled(error::Code::Unknown, "cancelled");
  const auto call_off = entry.call_off();
  if (call_off->stop.is_set()) co_return cancelled;
  auto out = std::make_shared<detail::Outcome<T>>();
  net::Task task = net::spawn(detail::run_watched(std::move(work), out, call_off));
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (out->done.wait() || call_off->stop.wait());
  if (r.index() == 0 && out->value) co_return std::move(*out->value);
  // Called off (or the caller itself was cancelled): the work asks for nothing more; a command it has on
  // the wire may finish within the drain limit.
  call_off->stop.set();
  if (call_off->sessions.load() == 0)
    task.cancel();
  else
    net::spawn(detail::cancel_after(task, drain_limit()));
  co_return cancelled;
}

}  // namespace mail
