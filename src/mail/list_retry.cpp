// Lists tried again after a lost connection.

#include "mail/list_retry.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mail/list.h"
#include "net/runtime.h"
#include "store/events.h"

namespace mail {

namespace {

// Keeps at most one background retry per (account, folder) in a process-wide table guarded by one
// mutex. after_sync records an entry with a fresh generation, then spawns retry_sync, which waits
// the watcher's backoff, synchronises again, and loops until success (emitting FolderChanged) or a
// non-retryable failure. Each task removes only the entry carrying its own generation, so it
// cannot erase an entry made for a later retry. A successful sync reported to after_sync cancels
// and erases the entry; stop_retries cancels and clears all of them.
struct Retry {
  net::Task task;
  std::uint64_t generation = 0;
};

// (account id, folder) -> its running retry.
struct Retries {
  std::mutex mutex;  // held for one lookup and change, never across a wait
  std::map<std::pair<std::string, std::string>, Retry> table;
  // Incremented before use, so the first generation is 1 and 0 never names an entry.
  std::uint64_t next = 0;
  watcher::Sleeper sleep;
};
Retries RETRIES;

// The sleeper is copied under the lock and awaited outside it; an empty one falls back to a steady
// timer on the coroutine's executor.
asio::awaitable<void> wait(net::Duration d) {
  watcher::Sleeper sleep;
  {
    std::lock_guard lock(RETRIES.mutex);
    sleep = RETRIES.sleep;
  }
  if (sleep) {
    co_await sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Removes the entry when it is still this task's.
void forget(const std::string& account_id, const std::string& folder, std::uint64_t generation) {
  std::lock_guard lock(RETRIES.mutex);
  auto it = RETRIES.table.find({account_id, folder});
  if (it != RETRIES.table.end() && it->second.generation == generation) RETRIES.table.erase(it);
}

}  // namespace

bool retryable(const error::MailError& error) {
  return error.code == error::Code::Unreachable || error.code == error::Code::Timeout;
}

void after_sync(const std::string& account_id, const std::string& folder, const error::MailError* failure) {
  const auto key = std::make_pair(account_id, folder);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(RETRIES.mutex);
    auto it = RETRIES.table.find(key);
    if (!failure) {
      if (it == RETRIES.table.end()) return;
      if (it->second.task) it->second.task.cancel();
      RETRIES.table.erase(it);
      return;
    }
    // A failure while an entry exists leaves the running retry alone.
    if (!retryable(*failure) || it != RETRIES.table.end()) return;
    generation = ++RETRIES.next;
    // The entry exists before the task is spawned, so a task that ends at once can already forget
    // it.
    RETRIES.table[key] = Retry{net::Task(), generation};
  }
  // Started outside the lock: the task may begin at once, and takes the lock itself.
  net::Task task = net::spawn(retry_sync(account_id, folder, *failure, generation));
  std::lock_guard lock(RETRIES.mutex);
  auto it = RETRIES.table.find(key);
  // A missing entry or another generation means the task ended or was superseded while unlocked,
  // so the spawned task is cancelled.
  if (it != RETRIES.table.end() && it->second.generation == generation)
    it->second.task = task;
  else
    task.cancel();  // ended meanwhile, or no longer wanted
}

void stop_retries() {
  std::lock_guard lock(RETRIES.mutex);
  for (auto& [key, retry] : RETRIES.table)
    if (retry.task) retry.task.cancel();
  RETRIES.table.clear();
}

asio::awaitable<void> retry_sync(std::string account_id, std::string folder, error::MailError first,
                                 std::uint64_t generation) {
  error::Code code = first.code;
  // The first wait is backoff(first code, 0); each later wait uses the latest failure's code and
  // count.
  for (std::uint32_t failures = 0;; ++failures) {
    co_await wait(watcher::backoff(code, failures));
    auto page = co_await sync_folder(account_id, folder);
    if (page) {
      forget(account_id, folder, generation);
      model::MailEvent e;
      e.v = model::MailEvent::FolderChanged{account_id, folder};
      events::emit(std::move(e));
      co_return;
    }
    if (!retryable(page.error())) {
      forget(account_id, folder, generation);
      co_return;
    }
    code = page.error().code;
  }
}

void configure_retry(watcher::Sleeper sleep) {
  std::lock_guard lock(RETRIES.mutex);
  RETRIES.sleep = std::move(sleep);
}

}  // namespace mail
