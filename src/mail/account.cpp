#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>

#include "imap/conn.h"
#include "mail/account.h"
#include "mail/session.h"
#include "net/timeout.h"
#include "records/text.h"
#include "smtp/smtp.h"
#include "store/accounts.h"

namespace mail {

namespace {
// The server that failed goes in front of the reason ("SMTP: connection refused (os error 111)"), so that the
// set-up screen can say which of the two servers the user has to look at.
error::MailError at_server(error::MailError e, const char* server) {
  e.detail = e.detail && !e.detail->empty() ? std::string(server) + ": " + *e.detail : std::string(server);
  return e;
}

// The account tests that can be cancelled, by the id the interface gave them.
struct Checks {
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<net::Event>> running;
  std::deque<std::string> early;  // cancelled before their test started, the most recent last
};
Checks CHECKS;
// How many cancels that came before their test are remembered.
constexpr std::size_t kEarlyKept = 32;

// Registers a test under its id for as long as it lives; its event is set when the test is to stop.
class CheckEntry {
 public:
  explicit CheckEntry(std::string id) : id_(std::move(id)), stop_(std::make_shared<net::Event>()) {
    std::lock_guard lock(CHECKS.mutex);
    if (auto it = std::find(CHECKS.early.begin(), CHECKS.early.end(), id_); it != CHECKS.early.end()) {
      CHECKS.early.erase(it);
      stop_->set();
    }
    CHECKS.running.emplace(id_, stop_);
  }
  ~CheckEntry() {
    std::lock_guard lock(CHECKS.mutex);
    auto [b, e] = CHECKS.running.equal_range(id_);
    for (auto it = b; it != e; ++it)
      if (it->second == stop_) {
        CHECKS.running.erase(it);
        break;
      }
  }
  CheckEntry(const CheckEntry&) = delete;
  CheckEntry& operator=(const CheckEntry&) = delete;
  net::Event& stop() { return *stop_; }

 private:
  std::string id_;
  std::shared_ptr<net::Event> stop_;
};

asio::awaitable<error::Result<void>> run_test(model::AccountInput input, TestLimits limits) {
  const std::string user(text::trim(input.email));
  limits.imap.greeting = limits.greeting;
  // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
  auto logging_in = login(input.server, user, input.password, limits.imap);
  auto conn = co_await std::move(logging_in);
  if (!conn) co_return at_server(std::move(conn).error(), "IMAP");
  auto logout = imap::Conn::logout(std::move(*conn));
  co_await std::move(logout);

  auto transport = smtp::transport(input.server, user, std::move(input.password));
  if (!transport) co_return at_server(std::move(transport).error(), "SMTP");
  transport->timeout = limits.smtp;
  transport->greeting = limits.greeting;
  auto verify = smtp::verify(std::move(*transport));
  auto verified = co_await std::move(verify);
  if (!verified) co_return at_server(std::move(verified).error(), "SMTP");
  co_return verified;
}
}  // namespace

asio::awaitable<error::Result<void>> test_account(model::AccountInput input, TestLimits limits,
                                                  std::string check_id) {
  if (check_id.empty()) {
    auto testing = run_test(std::move(input), limits);
    co_return co_await std::move(testing);
  }
  CheckEntry entry(std::move(check_id));
  const error::MailError cancelled(error::Code::Unknown, "cancelled");
  if (entry.stop().is_set()) co_return cancelled;
  // The test races the cancel; whichever ends first cancels the other, and the test's connections are closed
  // as its waits end. Commands run on a strand, so the two never complete at once.
  using namespace asio::experimental::awaitable_operators;
  auto testing = net::detail::caught(run_test(std::move(input), limits));
  auto waiting = entry.stop().wait();
  auto r = co_await (std::move(testing) || std::move(waiting));
  if (r.index() == 1) co_return cancelled;
  co_return std::move(std::get<0>(r));
}

bool cancel_check(const std::string& check_id) {
  std::lock_guard lock(CHECKS.mutex);
  auto [b, e] = CHECKS.running.equal_range(check_id);
  if (b == e) {
    CHECKS.early.push_back(check_id);
    if (CHECKS.early.size() > kEarlyKept) CHECKS.early.pop_front();
    return false;
  }
  for (auto it = b; it != e; ++it) it->second->set();
  return true;
}

}  // namespace mail
