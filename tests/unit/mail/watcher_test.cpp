// The watcher's back-off, recorded through an injected sleeper: 5, 10, ... 300 s for an unreachable server,
// 1800 s when the password is refused or the secret store fails, the end of the task when its account is
// gone, and the task table (start once, stop cancels, stop without a watcher does nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_imap.h"
#include "mail/session.h"
#include "mail/watcher.h"
#include "net/reach.h"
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
  } cases[] = {{Code::Unreachable, 0, seconds(5)},   {Code::Timeout, 1, seconds(10)},
               {Code::Tls, 2, seconds(20)},          {Code::Unknown, 3, seconds(40)},
               {Code::Unreachable, 4, seconds(80)},  {Code::NoFolder, 5, seconds(160)},
               {Code::Unreachable, 6, seconds(300)}, {Code::Unreachable, 40, seconds(300)},
               {Code::Auth, 0, seconds(1800)},       {Code::Storage, 9, seconds(1800)}};
  for (const auto& c : cases)
    EXPECT_EQ(watcher::backoff(c.code, c.failures), c.want) << static_cast<int>(c.code) << " " << c.failures;
}

// At the program's own limits a connection that stops forwarding in IDLE is given up, and the next one
// started, well within two minutes: the end of one IDLE, DONE's answer, the first back-off.
TEST(WatcherTiming, AFrozenPathIsGivenUpWithinTwoMinutes) {
  const watcher::Timing t;
  EXPECT_LE(t.idle + t.limits.idle_done + watcher::backoff(error::Code::Timeout, 0),
            std::chrono::seconds(110));
}

TEST_F(Watcher, UnreachableServerBacksOffUntilTheAccountIsGone) {
  ASSERT_TRUE(accounts::save({account("acc", closed_port())}));
  password(std::string("pw"));
  REC.limit = 9;
  net::block_on(watcher::watch("acc"));  // returns: the account vanished
  EXPECT_EQ(waits(),
            (std::vector<net::Duration>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(80),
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

// A back-off that only a reached server ends: the wait is recorded, then lasts an hour unless cancelled.
asio::awaitable<void> record_and_hold(net::Duration d) {
  {
    std::lock_guard l(REC.m);
    REC.waits.push_back(d);
  }
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

// A server that accepts the connection and then fails the login: it reads the LOGIN command (noting whose it
// is) and closes. The n-th connection, counted from 0, logs in when `let_in` says so and is then served until
// the client goes.
struct FailingLogins {
  std::mutex m;
  std::vector<std::string> users;  // one per connection, in order
};

fake::Server failing_logins(FailingLogins& seen, int connections, std::function<bool(int)> let_in = {}) {
  return fake::Server(
      [&seen, let_in, n = 0](fake::Peer& p) mutable {
        p.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        const std::string login = p.line();
        {
          std::lock_guard l(seen.m);
          const auto at = login.find('"');
          seen.users.push_back(at == std::string::npos ? login
                                                       : login.substr(at + 1, login.find('@') - at - 1));
        }
        if (let_in && let_in(n++)) {
          const std::string tag = login.substr(0, login.find(' '));
          p.send(tag + " OK logged in\r\n");
          fake::serve(p);
          return;
        }
        p.close();
      },
      "server", connections);
}

model::Account on_localhost(const std::string& id, std::uint16_t port) {
  model::Account a = account(id, port);
  a.server.imap_host = "localhost";  // the name in the test certificate
  return a;
}

// Waits, polling, for a sign (generous: the machine may be busy).
bool until(const std::function<bool()>& sign, const std::function<void()>& poke = {}) {
  for (int i = 0; i < 3000 && !sign(); ++i) {
    if (poke) poke();
    std::this_thread::sleep_for(10ms);
  }
  return sign();
}

// The account's own session logging in (the user's own action) ends its watcher's back-off at once and
// starts the count again: the next failure waits 5 s, not 10 s. So does the network coming back.
TEST_F(Watcher, TheAccountsOwnLoginOrTheNetworkBackEndsTheBackOff) {
  fake::use_test_trust();
  watcher::Timing t;
  t.sleep = &record_and_hold;
  watcher::configure(t);
  FailingLogins seen;
  // The watcher's first connection fails, the session's (the second) logs in, the watcher's next two fail.
  auto srv = failing_logins(seen, 4, [](int n) { return n == 1; });
  ASSERT_TRUE(accounts::save({on_localhost("acc", srv.port())}));
  password(std::string("pw"));
  auto task = net::spawn(watcher::watch("acc"));
  // Each word is given once the watcher listens for it: its wait and its ear start side by side.
  ASSERT_TRUE(until([] { return waits().size() == 1 && net::waiting() == 1; }));
  {
    auto held = net::block_on(mail::session("acc"));
    ASSERT_TRUE(held) << held.error().text();
  }
  net::block_on(mail::close("acc"));  // logged out: the server takes the next connection
  ASSERT_TRUE(until([] { return waits().size() == 2 && net::waiting() == 1; }));
  net::reached_all();
  ASSERT_TRUE(until([] { return waits().size() == 3; }));
  ASSERT_TRUE(accounts::save({}));
  ASSERT_TRUE(until([&] { return task.finished(); }, [] { net::reached_all(); }));
  EXPECT_EQ(waits(), (std::vector<net::Duration>{seconds(5), seconds(5), seconds(5)}));
  srv.join();
}

// A back-off that the test ends: each wait is recorded with a switch that releases it.
struct Held {
  std::mutex m;
  std::vector<net::Duration> waits;
  std::vector<std::shared_ptr<net::Event>> open;  // not yet released, oldest first
};
Held HELD;

asio::awaitable<void> held_sleep(net::Duration d) {
  auto release = std::make_shared<net::Event>();
  {
    std::lock_guard l(HELD.m);
    HELD.waits.push_back(d);
    HELD.open.push_back(release);
  }
  if (!co_await release->wait()) {
    // Cancelled: the next wait ends the task.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
  }
}

std::size_t held_waits() {
  std::lock_guard l(HELD.m);
  return HELD.waits.size();
}

// Two accounts on one server that accepts TCP and then fails every login: each watcher backs off exactly as
// the watcher of an account alone there does (5, 10, 20, 40 s), one connection per wait. The other
// account's connections, which reach the same host, neither end a wait nor start the count again. The waits
// are released one at a time, oldest first, each once the wait before it was recorded.
TEST_F(Watcher, TwoAccountsOnOneFailingHostBackOffEachAsOneAloneDoes) {
  fake::use_test_trust();
  watcher::Timing t;
  t.sleep = &held_sleep;
  watcher::configure(t);
  password(std::string("pw"));
  const std::vector<net::Duration> alone{seconds(5), seconds(10), seconds(20), seconds(40)};
  const std::vector<std::vector<std::string>> runs{{"a"}, {"a", "b"}};
  for (const auto& ids : runs) {
    {
      std::lock_guard l(HELD.m);
      HELD.waits.clear();
      HELD.open.clear();
    }
    const std::size_t n = ids.size();
    FailingLogins seen;
    auto srv = failing_logins(seen, static_cast<int>(alone.size() * n));
    std::vector<model::Account> list;
    for (const auto& id : ids) list.push_back(on_localhost(id, srv.port()));
    ASSERT_TRUE(accounts::save(list));
    std::vector<net::Task> tasks;
    for (const auto& id : ids) tasks.push_back(net::spawn(watcher::watch(id)));
    ASSERT_TRUE(until([&] { return held_waits() >= n; })) << n;
    for (std::size_t released = 0; released < (alone.size() - 1) * n; ++released) {
      {
        std::lock_guard l(HELD.m);
        ASSERT_FALSE(HELD.open.empty());
        HELD.open.front()->set();
        HELD.open.erase(HELD.open.begin());
      }
      ASSERT_TRUE(until([&] { return held_waits() >= n + released + 1; })) << n;
    }
    srv.join();  // every connection it expected came, and went
    for (auto& task : tasks) task.cancel();
    for (auto& task : tasks) net::block_on(task.join());

    std::vector<net::Duration> want;
    for (std::size_t i = 0; i < n; ++i) want.insert(want.end(), alone.begin(), alone.end());
    std::sort(want.begin(), want.end());
    std::vector<net::Duration> got;
    {
      std::lock_guard l(HELD.m);
      got = HELD.waits;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << n << " account(s)";
    std::lock_guard l(seen.m);
    for (const auto& id : ids)
      EXPECT_EQ(std::count(seen.users.begin(), seen.users.end(), id),
                static_cast<std::ptrdiff_t>(alone.size()))
          << id << " of " << n;
  }
}

// A server that takes no more connections of the user refuses the login with [LIMIT]: no wrong password, so
// no half hour; the watcher asks again within 15 s however often it was refused.
TEST_F(Watcher, ConnectionLimitIsAskedAgainSoon) {
  fake::use_test_trust();
  fake::Server srv(
      [](fake::Peer& p) {
        p.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        fake::serve(p, [](const std::string& tag, const std::string&) {
          return tag + " NO [LIMIT] Maximum number of connections from user+IP exceeded\r\n";
        });
      },
      "server", 5);
  model::Account a = account("acc", srv.port());
  a.server.imap_host = "localhost";
  ASSERT_TRUE(accounts::save({a}));
  password(std::string("pw"));
  REC.limit = 5;
  net::block_on(watcher::watch("acc"));
  EXPECT_EQ(waits(),
            (std::vector<net::Duration>{seconds(5), seconds(10), seconds(15), seconds(15), seconds(15)}));
  srv.join();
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
  std::vector<std::string> events;                   // JSON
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
         ") RFC822.SIZE 10 BODY[HEADER.FIELDS (SUBJECT)] {" + std::to_string(h.size()) + "}\r\n" + h +
         ")\r\n";
}

}  // namespace

// A server without UIDNEXT in its SELECT and without IDLE, with 50 unread messages in INBOX: the watcher
// learns UIDNEXT 51 from STATUS and reports nothing of what was there. The first poll's 51:* answer holds
// only the last message (below 51): no newMail. One new message gives exactly one notice for it. After a
// dropped connection the next one catches up from 52 at once (no second STATUS): only the message that is
// unseen, no draft and not cached as seen is notified; the vanished account ends the task.
TEST_F(Watcher, WithoutUidnextOnlyMailAfterTheStartIsReported) {
  fake::use_test_trust();
  listen();
  model::Account a = account("acc", 0);
  a.server.imap_host = "localhost";
  cache::FolderCache inbox;
  inbox.uid_validity = 7;
  inbox.highest_uid = 55;
  model::MessageSummary cached;
  cached.account_id = "acc";
  cached.folder = "INBOX";
  cached.uid = 55;
  cached.seen = true;  // read here, still unseen on the server
  inbox.messages.push_back(cached);
  inbox.total = 1;

  int noops = 0;
  fake::Server srv(
      [&](fake::Peer& p) {
        p.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        fake::serve(p, [&](const std::string& tag, const std::string& cmd) -> std::string {
          if (cmd.rfind("SELECT", 0) == 0)
            return "* 50 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n" + tag + " OK done\r\n";
          if (cmd.rfind("STATUS INBOX (UIDNEXT)", 0) == 0)
            return "* STATUS INBOX (UIDNEXT 51)\r\n" + tag + " OK done\r\n";
          if (cmd.rfind("NOOP", 0) == 0 && ++noops >= 3) return "* BYE going away\r\n";
          if (cmd.rfind("UID FETCH 1:* ", 0) == 0) {
            std::string all;
            for (std::uint32_t uid = 1; uid <= 50; ++uid) all += fetched(uid, "");
            return all + tag + " OK done\r\n";
          }
          if (cmd.rfind("UID FETCH 51:* ", 0) == 0)
            return (noops < 2 ? fetched(50, "") : "* 51 EXISTS\r\n" + fetched(51, "")) + tag + " OK done\r\n";
          if (cmd.rfind("UID FETCH 52:* ", 0) == 0)
            return fetched(52, "") + fetched(53, "\\Seen") + fetched(54, "\\Draft") + fetched(55, "") + tag +
                   " OK done\r\n";
          if (cmd.rfind("UID FETCH 56:* ", 0) == 0) return fetched(55, "") + tag + " OK done\r\n";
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

  EXPECT_EQ(waits(), (std::vector<net::Duration>{seconds(60), seconds(60), seconds(60), seconds(5),
                                                 seconds(60), seconds(5)}));
  const std::string changed = R"({"type":"folderChanged","accountId":"acc","folder":"INBOX"})";
  const std::string fresh = R"({"type":"newMail","accountId":"acc","folder":"INBOX"})";
  std::lock_guard l(HEARD.m);
  EXPECT_EQ(HEARD.events, (std::vector<std::string>{changed, changed, fresh, changed, fresh}));
  EXPECT_EQ(HEARD.notified, (std::vector<std::vector<std::uint32_t>>{{51}, {52}}));
  const std::string wire = srv.transcript();
  EXPECT_NE(
      wire.find(" UID FETCH 51:* (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
                "(DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)])\r\n"),
      std::string::npos)
      << wire;
  EXPECT_EQ(wire.find("UID FETCH 1:*"), std::string::npos) << wire;
  const auto status = wire.find("STATUS INBOX (UIDNEXT)");
  EXPECT_NE(status, std::string::npos) << wire;
  EXPECT_EQ(wire.find("STATUS", status + 1), std::string::npos) << wire;
  EXPECT_EQ(wire.find("LOGOUT"), std::string::npos);
}

// Where the watcher starts on a selected INBOX: UIDNEXT of the SELECT, else of STATUS, else the highest UID +
// 1 from UID FETCH * or UID SEARCH ALL; 1 only for an empty mailbox. A UID of 4294967295 moves the start past
// the 32-bit range instead of wrapping it to 0.
TEST(WatcherStart, LearnsUidnextOrTheHighestUid) {
  struct Case {
    const char* what;
    std::string select;  // the SELECT's untagged responses
    std::string status;  // the STATUS reply's untagged part; "NO" refuses it
    std::string last;    // UID FETCH * (untagged part; "NO" refuses it)
    std::string all;     // UID SEARCH ALL (untagged part)
    std::uint64_t want;
    std::vector<std::string> sent;  // the commands after SELECT, by name
  } cases[] = {
      {"uidnext in select", "* 3 EXISTS\r\n* OK [UIDNEXT 11] n\r\n", "", "", "", 11, {}},
      {"status", "* 50 EXISTS\r\n", "* STATUS INBOX (MESSAGES 50 UIDNEXT 57)\r\n", "", "", 57, {"STATUS"}},
      {"status refused, fetch",
       "* 50 EXISTS\r\n",
       "NO",
       "* 50 FETCH (UID 80)\r\n",
       "",
       81,
       {"STATUS", "FETCH"}},
      {"status without uidnext, search",
       "* 2 EXISTS\r\n",
       "* STATUS INBOX (MESSAGES 2)\r\n",
       "NO",
       "* SEARCH 3 9\r\n",
       10,
       {"STATUS", "FETCH", "SEARCH"}},
      {"empty", "* 0 EXISTS\r\n", "NO", "", "", 1, {"STATUS"}},
      {"highest possible uid",
       "* 1 EXISTS\r\n",
       "NO",
       "* 1 FETCH (UID 4294967295)\r\n",
       "",
       4294967296u,
       {"STATUS", "FETCH"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    fake::Server srv([&](fake::Peer& p) {
      fake::serve(p, [&](const std::string& tag, const std::string& cmd) -> std::string {
        auto answer = [&](const std::string& untagged) {
          return untagged == "NO" ? tag + " NO not here\r\n" : untagged + tag + " OK done\r\n";
        };
        if (cmd.rfind("SELECT", 0) == 0) return c.select + tag + " OK [READ-WRITE] done\r\n";
        if (cmd == "STATUS INBOX (UIDNEXT)\r\n") return sent.push_back("STATUS"), answer(c.status);
        if (cmd == "UID FETCH * (UID)\r\n") return sent.push_back("FETCH"), answer(c.last);
        if (cmd == "UID SEARCH ALL\r\n") return sent.push_back("SEARCH"), answer(c.all);
        sent.push_back(cmd);
        return tag + " BAD unexpected\r\n";
      });
    });
    auto got = fake::run([&]() -> asio::awaitable<error::Result<std::uint64_t>> {
      auto conn = co_await fake::plain_conn(srv.port());
      auto sel = co_await conn.select("INBOX");
      if (!sel) co_return sel.error();
      co_return co_await watcher::start_uid(conn, *sel);
    }());
    srv.join();
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

// A message with the highest possible UID: the next expected UID goes past the 32-bit range (not back to 0,
// which would restart the watcher as on its first cycle) and later checks send nothing.
TEST_F(Watcher, HighestPossibleUidEndsTheFetches) {
  listen();
  int fetches = 0;
  fake::Server srv([&](fake::Peer& p) {
    fake::serve(p, [&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd.rfind("UID FETCH 4294967290:* ", 0) == 0) {
        ++fetches;
        return fetched(4294967295u, "") + tag + " OK done\r\n";
      }
      return tag + " BAD unexpected\r\n";
    });
  });
  std::uint64_t next = 4294967290u;
  auto r = fake::run([&]() -> asio::awaitable<error::Result<void>> {
    auto conn = co_await fake::plain_conn(srv.port());
    auto first = co_await watcher::notify_new(conn, "acc", next);
    if (!first) co_return first;
    co_return co_await watcher::notify_new(conn, "acc", next);
  }());
  srv.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(next, std::uint64_t{1} << 32);
  EXPECT_EQ(fetches, 1);
  std::lock_guard l(HEARD.m);
  EXPECT_EQ(HEARD.notified, (std::vector<std::vector<std::uint32_t>>{{4294967295u}}));
}
