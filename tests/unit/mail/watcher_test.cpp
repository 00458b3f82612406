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

#include "fake_imap.h"
#include "mail/watcher.h"
#include "records/json.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/events.h"
#include "store/secrets.h"
#include "store_scratch.h"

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

namespace {

struct Heard {
  std::mutex m;
  std::vector<std::string> events;                // JSON
  std::vector<std::vector<std::uint32_t>> notified;  // UIDs per call
};
Heard HEARD;

void listen() {
  static std::once_flag once;
  std::call_once(once, [] {
    events::init(
        [](model::MailEvent e) {
          std::lock_guard l(HEARD.m);
          HEARD.events.push_back(json::write(e));
        },
        [](std::string, std::vector<model::MessageSummary> list) {
          std::vector<std::uint32_t> uids;
          for (const auto& s : list) uids.push_back(s.uid);
          std::lock_guard l(HEARD.m);
          HEARD.notified.push_back(uids);
        });
  });
  std::lock_guard l(HEARD.m);
  HEARD.events.clear();
  HEARD.notified.clear();
}

std::string fetched(std::uint32_t uid, const std::string& flags) {
  const std::string h = "Subject: m" + std::to_string(uid) + "\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         ") RFC822.SIZE 10 BODY[HEADER.FIELDS (SUBJECT)] {" + std::to_string(h.size()) + "}\r\n" + h + ")\r\n";
}

}  // namespace

// A server without UIDNEXT and without IDLE: the watcher starts from UID 1, polls with NOOP every 60 s and
// fetches 1:* at the first poll; only the message that is unseen, no draft and not cached as seen is notified.
// The next poll's N:* answer holds only the last message (below N): no newMail. A dropped connection backs off
// 5 s; the next connection catches up from N at once (folderChanged, newMail) and a drop after it backs off 5 s
// again; the vanished account ends the task.
TEST_F(Watcher, WithoutUidnextOrIdleEveryUnreadMessageIsReportedOnce) {
  fake::use_test_trust();
  listen();
  model::Account a = account("acc", 0);
  a.server.imap_host = "localhost";
  cache::FolderCache inbox;
  inbox.uid_validity = 7;
  inbox.highest_uid = 4;
  model::MessageSummary cached;
  cached.account_id = "acc";
  cached.folder = "INBOX";
  cached.uid = 4;
  cached.seen = true;  // read here, still unseen on the server
  inbox.messages.push_back(cached);
  inbox.total = 1;

  int connections = 0;
  int noops = 0;
  fake::Server srv(
      [&](fake::Peer& p) {
        const bool later = ++connections > 1;
        p.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        fake::serve(p, [&](const std::string& tag, const std::string& cmd) -> std::string {
          if (cmd.rfind("SELECT", 0) == 0) return "* 4 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n" + tag + " OK done\r\n";
          if (cmd.rfind("NOOP", 0) == 0 && ++noops >= 3) return "* BYE going away\r\n";
          if (cmd.rfind("UID FETCH 1:* ", 0) == 0)
            return fetched(1, "") + fetched(2, "\\Seen") + fetched(3, "\\Draft") + fetched(4, "") + tag +
                   " OK done\r\n";
          if (cmd.rfind("UID FETCH 5:* ", 0) == 0) return fetched(later ? 5 : 4, "") + tag + " OK done\r\n";
          return tag + " OK done\r\n";
        });
      },
      "server", 2);
  a.server.imap_port = srv.port();
  ASSERT_TRUE(accounts::save({a}));
  cache::save_folder("acc", "INBOX", inbox);
  password(std::string("pw"));
  REC.limit = 5;  // the poll on the second connection removes the account
  // On this thread: OpenSSL's per-thread state stays with a thread that the leak check can see.
  fake::run([]() -> asio::awaitable<bool> {
    co_await watcher::watch("acc");
    co_return true;
  }());
  srv.join();

  EXPECT_EQ(waits(), (std::vector<net::Duration>{seconds(60), seconds(60), seconds(60), seconds(5), seconds(60),
                                                 seconds(5)}));
  const std::string changed = R"({"type":"folderChanged","accountId":"acc","folder":"INBOX"})";
  const std::string fresh = R"({"type":"newMail","accountId":"acc","folder":"INBOX"})";
  std::lock_guard l(HEARD.m);
  EXPECT_EQ(HEARD.events, (std::vector<std::string>{changed, fresh, changed, changed, fresh}));
  EXPECT_EQ(HEARD.notified, (std::vector<std::vector<std::uint32_t>>{{1}, {5}}));
  const std::string wire = srv.transcript();
  EXPECT_NE(wire.find(" UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
                      "(DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)])\r\n"),
            std::string::npos)
      << wire;
  EXPECT_EQ(wire.find("LOGOUT"), std::string::npos);
}
