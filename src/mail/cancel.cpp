// The registry of work that can be cancelled by id.
#include "mail/cancel.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace mail {

namespace {

struct Running {
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<net::Event>> running;
  std::deque<std::string> early;  // cancelled before their work started, the most recent last
};
Running RUNNING;
// How many cancels that came before their work are remembered.
constexpr std::size_t kEarlyKept = 32;

}  // namespace

namespace detail {

Cancellable::Cancellable(std::string id) : id_(std::move(id)), stop_(std::make_shared<net::Event>()) {
  std::lock_guard lock(RUNNING.mutex);
  if (auto it = std::find(RUNNING.early.begin(), RUNNING.early.end(), id_); it != RUNNING.early.end()) {
    RUNNING.early.erase(it);
    stop_->set();
  }
  RUNNING.running.emplace(id_, stop_);
}

Cancellable::~Cancellable() {
  std::lock_guard lock(RUNNING.mutex);
  auto [b, e] = RUNNING.running.equal_range(id_);
  for (auto it = b; it != e; ++it)
    if (it->second == stop_) {
      RUNNING.running.erase(it);
      break;
    }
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
  for (auto it = b; it != e; ++it) it->second->set();
  return true;
}

}  // namespace mail
