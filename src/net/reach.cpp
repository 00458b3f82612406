/*
 * Keeps a process-wide list of tasks waiting for a name. reached and reached_all set the Event of
 * each matching waiter under the list's mutex. until_reached registers a Waiting that lives in its
 * own frame, then races that event against a timer.
 */
#include "net/reach.h"

#include <list>
#include <mutex>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/stream.h"
#include "records/text.h"

namespace net {

namespace {

struct Waiting {
  std::string host;  // lower-cased
  Event woken;
};

struct Waiters {
  std::mutex mutex;
  std::list<Waiting*> list;
};
Waiters WAITERS;

// Normalises with server_host, then lower-cases, so "  Account A1 " and "account a1" match.
std::string key(std::string host) {
  return text::ascii_lower(server_host(std::move(host)));
}

void wake(const std::string* host) {
  std::lock_guard lock(WAITERS.mutex);
  for (Waiting* w : WAITERS.list)
    if (!host || w->host == *host) w->woken.set();
}

}  // namespace

void reached(const std::string& host) {
  const std::string k = key(host);
  wake(&k);
}

void reached_all() {
  wake(nullptr);
}

std::size_t waiting() {
  std::lock_guard lock(WAITERS.mutex);
  return WAITERS.list.size();
}

asio::awaitable<bool> until_reached(std::string host, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  Waiting waiting{key(std::move(host)), {}};
  {
    std::lock_guard lock(WAITERS.mutex);
    WAITERS.list.push_back(&waiting);
  }
  // Removes the entry on every exit, cancellation included, because the list points into this
  // coroutine frame.
  struct Leave {
    Waiting* w;
    ~Leave() {
      std::lock_guard lock(WAITERS.mutex);
      WAITERS.list.remove(w);
    }
  } leave{&waiting};
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // g++ 12 destroys temporaries inside a co_await expression twice: the awaited race is made first.
  auto race = waiting.woken.wait() || timer.async_wait(asio::use_awaitable);
  auto r = co_await std::move(race);
  // Index 0 is the event's wait, which yields false when cancelled, so only a real wake returns
  // true.
  co_return r.index() == 0 && std::get<0>(r);
}

}  // namespace net
