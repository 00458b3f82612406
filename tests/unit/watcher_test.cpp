// The watcher's back-off, recorded through an injected sleeper: 5, 10, ... 300 s for an unreachable server,
// 1800 s when the password is refused or the secret store fails, the end of the task when its account is gone,
// and the task table (start once, stop cancels, stop without a watcher does nothing).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12, coroutines

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "accounts.h"
#include "secrets.h"
#include "store_scratch.h"
#include "watcher.h"

using namespace std::chrono_literals;
using std::chrono::seconds;

namespace {

model::Account account(const std::string& id, std::uint16_t port) {
  model::Account a;
  a.id = id;
  a.name = id;
  a.email = id + "@example.org";
  a.server.imap_host = "127.0.0.1";
  a.server.imap_port = port;
  a.server.imap_security = model::Security::Tls;
  return a;
}

// A port on which nothing listens: bound, never listening, released at the end of the test process.
std::uint16_t closed_port() {
  static std::uint16_t port = [] {
    static asio::io_context ctx;
    static asio::ip::tcp::acceptor a(ctx);
    a.open(asio::ip::tcp::v4());
    a.bind({asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  return port;
}

// The sleeper of the test: records each wait; after `limit` waits it removes the account, so that the next
// cycle ends the task with "noAccount".
struct Recorder {
  std::mutex m;
  std::vector<net::Duration> waits;
  std::size_t limit = 0;
};
Recorder REC;

asio::awaitable<void> record(net::Duration d) {
  bool last = false;
  {
    std::lock_guard l(REC.m);
    REC.waits.push_back(d);
    last = REC.waits.size() >= REC.limit;
  }
  if (last) (void)accounts::save({});
  co_return;
}

std::vector<net::Duration> waits() {
  std::lock_guard l(REC.m);
  return REC.waits;
}

class Watcher : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    std::lock_guard l(REC.m);
    REC.waits.clear();
    watcher::Timing t;
    t.sleep = &record;
    watcher::configure(t);
  }
  void TearDown() override { watcher::configure({}); }
  void password(error::Result<std::string> answer) {
    secrets::use_backend({.get = [answer](const std::string&) { return answer; }, .set = {}, .remove = {}});
  }
};

}  // namespace

TEST(WatcherBackoff, Table) {
  using error::Code;
  struct Case {
    Code code;
    std::uint32_t failures;
    net::Duration want;
  } cases[] = {{Code::Unreachable, 0, seconds(5)},  {Code::Timeout, 1, seconds(10)},    {Code::Tls, 2, seconds(20)},
               {Code::Unknown, 3, seconds(40)},     {Code::Unreachable, 4, seconds(80)}, {Code::NoFolder, 5, seconds(160)},
               {Code::Unreachable, 6, seconds(300)}, {Code::Unreachable, 40, seconds(300)},
               {Code::Auth, 0, seconds(1800)},       {Code::Storage, 9, seconds(1800)}};
  for (const auto& c : cases)
    EXPECT_EQ(watcher::backoff(c.code, c.failures), c.want) << static_cast<int>(c.code) << " " << c.failures;
}

TEST_F(Watcher, UnreachableServerBacksOffUntilTheAccountIsGone) {
  ASSERT_TRUE(accounts::save({account("acc", closed_port())}));
  password(std::string("pw"));
  REC.limit = 9;
  net::block_on(watcher::watch("acc"));  // returns: the account vanished
  EXPECT_EQ(waits(), (std::vector<net::Duration>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(80),
                                                 seconds(160), seconds(300), seconds(300), seconds(300)}));
}

TEST_F(Watcher, RefusedPasswordOrBrokenSecretStoreWaitsHalfAnHour) {
  for (auto code : {error::Code::Auth, error::Code::Storage}) {
    ASSERT_TRUE(accounts::save({account("acc", closed_port())}));
    password(error::MailError(code, "no"));
    {
      std::lock_guard l(REC.m);
      REC.waits.clear();
      REC.limit = 3;
    }
    net::block_on(watcher::watch("acc"));
    EXPECT_EQ(waits(), (std::vector<net::Duration>{seconds(1800), seconds(1800), seconds(1800)}));
  }
}

TEST_F(Watcher, TableStartsOnceAndStopCancels) {
  // Real waits of an hour: only a stop ends these tasks.
  watcher::configure({});
  ASSERT_TRUE(accounts::save({account("a", closed_port()), account("b", closed_port())}));
  password(std::string("pw"));
  watcher::start_all();
  net::Task first;
  {
    std::lock_guard l(watcher::TASKS.mutex);
    ASSERT_EQ(watcher::TASKS.table->size(), 2u);
    first = watcher::TASKS.table->at("a");
  }
  watcher::start_all();  // nothing new
  {
    std::lock_guard l(watcher::TASKS.mutex);
    ASSERT_EQ(watcher::TASKS.table->size(), 2u);
  }
  watcher::stop("nobody");
  watcher::stop("a");
  EXPECT_TRUE(net::block_on(first.join()));  // cancelled in its back-off sleep
  watcher::stop_all();
  std::lock_guard l(watcher::TASKS.mutex);
  EXPECT_TRUE(watcher::TASKS.table->empty());
}
