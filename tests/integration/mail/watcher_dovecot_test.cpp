// The new-mail watcher against real servers: a message delivered while the watcher waits in IDLE (the
// configured server, QM_IMAP_*) or between NOOP polls (the rig's reduced Dovecot, polling shortened) gives
// "folderChanged", "newMail" and one notification; a message already seen gives "newMail" without a
// notification; what INBOX held before the start is never reported.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dead_paths.h"
#include "imap_behaviour.h"
#include "mail/watcher.h"
#include "mail_session_support.h"
#include "peers.h"
#include "records/json.h"
#include "scratch.h"
#include "store/accounts.h"
#include "store/events.h"
#include "store/secrets.h"
#include "store/store.h"

using namespace std::chrono_literals;

namespace {

struct Seen {
  std::mutex m;
  std::vector<std::string> events;                 // JSON
  std::vector<std::vector<std::string>> notified;  // subjects per call
};
Seen SEEN;

const std::filesystem::path& data_root() {
  return scratch::process_root("quenlor-watcher-test");
}

void install_sinks() {
  static std::once_flag once;
  std::call_once(once, [] {
    events::init(
        [](model::MailEvent e) {
          std::lock_guard l(SEEN.m);
          SEEN.events.push_back(json::write(e));
        },
        [](std::string, std::vector<model::MessageSummary> list) {
          std::vector<std::string> subjects;
          for (auto& s : list) subjects.push_back(s.subject);
          std::lock_guard l(SEEN.m);
          SEEN.notified.push_back(subjects);
        });
  });
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// Whether a notification holds a message with this subject, and in how many notifications it came.
std::size_t notices_of(const std::string& subject) {
  std::lock_guard l(SEEN.m);
  std::size_t n = 0;
  for (const auto& call : SEEN.notified) n += std::count(call.begin(), call.end(), subject) > 0 ? 1 : 0;
  return n;
}

bool saw_event(const std::string& event) {
  std::lock_guard l(SEEN.m);
  return std::find(SEEN.events.begin(), SEEN.events.end(), event) != SEEN.events.end();
}

// Delivers `probe` once a second until the watcher reports it, for up to 30 seconds: true once it did, that
// is once the watcher is watching (however long its log-in took under load).
bool probe_until_watching(peers::ImapClient& admin, const std::string& probe) {
  for (int i = 0; i < 30; ++i) {
    admin.append("INBOX", peers::message(probe));
    if (eventually([&] { return notices_of(probe) > 0; }, 1000ms)) return true;
  }
  return false;
}

void watch_and_deliver(const peers::ImapServer& server, bool idle) {
  (void)data_root();
  install_sinks();
  {
    std::lock_guard l(SEEN.m);
    SEEN.events.clear();
    SEEN.notified.clear();
  }
  // INBOX may be shared with other tests: only messages with this run's tag in the subject count.
  const std::string tag = peers::unique_name("w");
  peers::ImapClient admin = peers::ImapClient::login(server);
  admin.append("INBOX", peers::message("before the watcher " + tag));

  const model::Account a = mailtest::sole_account(server);
  watcher::Timing t;
  if (!idle) t.poll = 300ms;
  watcher::configure(t);
  watcher::start_all();

  // The watcher is watching once a message delivered after its start is reported (however long the log-in
  // took under load): until then a probe follows every second.
  const std::string probe = "probe " + tag;
  ASSERT_TRUE(probe_until_watching(admin, probe));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(SEEN.m);
    SEEN.events.clear();
    SEEN.notified.clear();
  }
  const std::string id = a.id;
  const std::string changed =
      "{\"type\":\"folderChanged\",\"accountId\":\"" + id + "\",\"folder\":\"INBOX\"}";
  const std::string fresh = "{\"type\":\"newMail\",\"accountId\":\"" + id + "\",\"folder\":\"INBOX\"}";

  const std::string news = "Neue Nachricht " + tag;
  admin.append("INBOX", peers::message(news));
  EXPECT_TRUE(eventually([&] { return notices_of(news) > 0; }, 20s));
  {
    std::lock_guard l(SEEN.m);
    auto fc = std::find(SEEN.events.begin(), SEEN.events.end(), changed);
    auto nm = std::find(SEEN.events.begin(), SEEN.events.end(), fresh);
    ASSERT_NE(fc, SEEN.events.end());
    ASSERT_NE(nm, SEEN.events.end());
    EXPECT_LT(fc - SEEN.events.begin(), nm - SEEN.events.begin());
    SEEN.events.clear();
  }

  // Already read by another client: newMail, but no notification.
  const std::string read = "Schon gelesen " + tag;
  admin.append("INBOX", peers::message(read), "\\Seen");
  EXPECT_TRUE(eventually([&] { return saw_event(fresh); }, 20s));
  std::this_thread::sleep_for(100ms);
  watcher::stop_all();
  EXPECT_EQ(notices_of(news), 1u);
  EXPECT_EQ(notices_of(read), 0u);
  EXPECT_EQ(notices_of("before the watcher " + tag), 0u);  // what was there before is never reported

  const auto ours = admin.search("INBOX", "SUBJECT " + peers::ImapClient::quote(tag));
  std::string set;
  for (auto u : ours) set += (set.empty() ? "" : ",") + std::to_string(u);
  if (!set.empty()) admin.expunge("INBOX", set);
  admin.logout();
}

}  // namespace

TEST(WatcherDovecot, IdleReportsNewMailAtOnce) {
  QM_PEER_OR_SKIP(server, peers::find_imap());
  peers::ImapClient probe = peers::ImapClient::login(server);
  const bool idle = probe.has("IDLE");
  probe.logout();
  if (!idle) GTEST_SKIP() << "the configured server does not announce IDLE";
  if (!peers::selected_session_sees_new_mail(server))
    GTEST_SKIP() << "the configured server tells a session with the mailbox selected of other sessions' new "
                    "mail only when it selects it again (not by NOOP, nor during IDLE)";
  watch_and_deliver(server, true);
}

TEST(WatcherDovecot, WithoutIdleNoopPollingFindsIt) {
  QM_PEER_OR_SKIP(server, peers::find_imap_reduced());
  watch_and_deliver(server, false);
}

// A path that stops forwarding without closing (the watcher's connection frozen in a proxy): DONE at the end
// of an IDLE gets no answer, the watcher connects again and reports the message that came meanwhile. At
// scaled limits, an IDLE of 1 s and 2 s for DONE's answer; the program's 80 s and 15 s, with the back-off's
// 5 s, find a frozen path well within 2 minutes.
TEST(WatcherDovecot, AFrozenPathIsFoundOutAndTheMailAfterItShown) {
  QM_PEER_OR_SKIP(server, peers::find_imap());
  if (!server.rig) GTEST_SKIP() << "the proxy forwards to the rig's own Dovecot on loopback";
  // An inbox of its own: tests beside it change the shared one's messages (flags, expunges) while it waits.
  peers::ImapServer own = server;
  own.pass = "pw-" + peers::unique_name("p");
  own.user = peers::add_rig_user(peers::unique_name("frozen"), own.pass);
  (void)data_root();
  install_sinks();
  {
    std::lock_guard l(SEEN.m);
    SEEN.events.clear();
    SEEN.notified.clear();
  }
  paths::FreezingProxy proxy(own.tls_port);
  model::Account a = mailtest::sole_account(own);
  a.server.imap_port = proxy.port();
  ASSERT_TRUE(accounts::save({a}));
  watcher::Timing t;
  t.idle = 1s;
  t.limits.idle_done = 2s;
  // The freeze may also catch the watcher between the probe's notice and its next IDLE (waiting for the
  // server's "+ idling", or for a FETCH): each read's own limit, scaled too.
  t.limits.io = 8s;
  t.sleep = [](net::Duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  watcher::configure(t);
  watcher::start_all();

  const std::string tag = peers::unique_name("frozen");
  peers::ImapClient admin = peers::ImapClient::login(own);
  const std::string probe = "probe " + tag;
  ASSERT_TRUE(probe_until_watching(admin, probe));

  proxy.freeze();
  const int before = proxy.accepted();
  const std::string news = "Nach der Funkstille " + tag;
  admin.append("INBOX", peers::message(news));
  EXPECT_TRUE(eventually([&] { return notices_of(news) > 0; }, 60s));
  EXPECT_GT(proxy.accepted(), before);  // through a new connection
  watcher::stop_all();
  watcher::configure({});

  const auto ours = admin.search("INBOX", "SUBJECT " + peers::ImapClient::quote(tag));
  std::string set;
  for (auto u : ours) set += (set.empty() ? "" : ",") + std::to_string(u);
  if (!set.empty()) admin.expunge("INBOX", set);
  admin.logout();
}
