// The registry of work that can be called off by id, and the tasks that run such work.
#include "mail/cancel.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace mail {

namespace {

struct Running {
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<detail::CallOff>> running;
  std::deque<std::string> early;  // cancelled before their work started, the most recent last
  // The tasks that run work which can be called off, by their executor (each task has a strand of its own).
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<detail::CallOff>>> watched;
};
Running RUNNING;
// How many cancels that came before their work are remembered.
constexpr std::size_t kEarlyKept = 32;

std::atomic<net::Duration::rep> DRAIN{
    std::chrono::duration_cast<net::Duration>(std::chrono::seconds(3)).count()};

}  // namespace

net::Duration drain_limit() {
  return net::Duration(DRAIN.load());
}

void set_drain_limit(net::Duration limit) {
  DRAIN.store(limit.count());
}

namespace detail {

Cancellable::Cancellable(std::string id) : id_(std::move(id)), call_off_(std::make_shared<CallOff>()) {
  std::lock_guard lock(RUNNING.mutex);
  if (auto it = std::find(RUNNING.early.begin(), RUNNING.early.end(), id_); it != RUNNING.early.end()) {
    RUNNING.early.erase(it);
    call_off_->stop.set();
  }
  RUNNING.running.emplace(id_, call_off_);
}

Cancellable::~Cancellable() {
  std::lock_guard lock(RUNNING.mutex);
  auto [b, e] = RUNNING.running.equal_range(id_);
  for (auto it = b; it != e; ++it)
    if (it->second == call_off_) {
      RUNNING.running.erase(it);
      break;
    }
}

Watch::Watch(asio::any_io_executor ex, std::shared_ptr<CallOff> call_off) : ex_(ex) {
  std::lock_guard lock(RUNNING.mutex);
  RUNNING.watched.emplace_back(std::move(ex), std::move(call_off));
}

Watch::~Watch() {
  std::lock_guard lock(RUNNING.mutex);
  auto& w = RUNNING.watched;
  for (auto it = w.begin(); it != w.end(); ++it)
    if (it->first == ex_) {
      w.erase(it);
      break;
    }
}

asio::awaitable<std::shared_ptr<CallOff>> this_call_off() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::lock_guard lock(RUNNING.mutex);
  for (const auto& [watched, call_off] : RUNNING.watched)
    if (watched == ex) co_return call_off;
  co_return nullptr;
}

asio::awaitable<void> cancel_after(net::Task task, net::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waited = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await (task.join() || std::move(waited));
  task.cancel();
}

}  // namespace detail

bool cancel(const std::string& id) {
  std::lock_guard lock(RUNNING.mutex);
  auto [b, e] = RUNNING.running.equal_range(id);
  if (b == e) {
    RUNNING.early.push_back(id);
    if (RUNNING.early.size() > kEarlyKept) RUNNING.early.pop_front();
    return false;
  }
  for (auto it = b; it != e; ++it) it->second->stop.set();
  return true;
}

}  // namespace mail
