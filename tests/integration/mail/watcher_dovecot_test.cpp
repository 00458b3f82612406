// The new-mail watcher against Dovecot, with a user of its own: a message delivered while the watcher waits in
// IDLE (full profile) or between NOOP polls (reduced profile, polling shortened) gives "folderChanged", "newMail"
// and one notification; a message already seen gives "newMail" without a notification.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12, coroutines

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mail/watcher.h"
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
  std::vector<std::string> events;                   // JSON
  std::vector<std::vector<std::string>> notified;    // subjects per call
};
Seen SEEN;

const std::filesystem::path& data_root() { return scratch::process_root("quenlor-watcher-test"); }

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

void watch_and_deliver(const peers::ImapServer& server, bool idle) {
  (void)data_root();
  install_sinks();
  {
    std::lock_guard l(SEEN.m);
    SEEN.events.clear();
    SEEN.notified.clear();
  }
  const std::string password = "pw-" + peers::unique_name("w");
  const std::string login = peers::add_rig_user(peers::unique_name("watch"), password);
  peers::ImapClient admin = peers::ImapClient::login(server, login, password);
  admin.append("INBOX", peers::message("before the watcher"));

  model::Account a;
  a.id = peers::unique_name("acct");
  a.name = a.id;
  a.email = login;
  a.server.imap_host = server.host;
  a.server.imap_port = server.tls_port;
  a.server.imap_security = model::Security::Tls;
  ASSERT_TRUE(accounts::save({a}));
  secrets::use_backend(
      {.get = [password](const std::string&) -> error::Result<std::string> { return password; }, .set = {}, .remove = {}});
  watcher::Timing t;
  if (!idle) t.poll = 300ms;
  watcher::configure(t);
  watcher::start_all();

  std::this_thread::sleep_for(idle ? 1000ms : 600ms);  // logged in, INBOX selected, waiting
  {
    std::lock_guard l(SEEN.m);
    EXPECT_TRUE(SEEN.notified.empty());  // what was there before is never reported
  }
  if (idle) {
    std::lock_guard l(SEEN.m);
    EXPECT_TRUE(SEEN.events.empty());
  }
  const std::string id = a.id;
  const std::string changed = "{\"type\":\"folderChanged\",\"accountId\":\"" + id + "\",\"folder\":\"INBOX\"}";
  const std::string fresh = "{\"type\":\"newMail\",\"accountId\":\"" + id + "\",\"folder\":\"INBOX\"}";

  admin.append("INBOX", peers::message("Neue Nachricht"));
  EXPECT_TRUE(eventually(
      [] {
        std::lock_guard l(SEEN.m);
        return !SEEN.notified.empty();
      },
      2000ms));
  {
    std::lock_guard l(SEEN.m);
    ASSERT_EQ(SEEN.notified.size(), 1u);
    EXPECT_EQ(SEEN.notified[0], std::vector<std::string>{"Neue Nachricht"});
    auto fc = std::find(SEEN.events.begin(), SEEN.events.end(), changed);
    auto nm = std::find(SEEN.events.begin(), SEEN.events.end(), fresh);
    ASSERT_NE(fc, SEEN.events.end());
    ASSERT_NE(nm, SEEN.events.end());
    EXPECT_LT(fc - SEEN.events.begin(), nm - SEEN.events.begin());
    SEEN.events.clear();
  }

  // Already read by another client: newMail, but no notification.
  admin.append("INBOX", peers::message("Schon gelesen"), "\\Seen");
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard l(SEEN.m);
        return std::find(SEEN.events.begin(), SEEN.events.end(), fresh) != SEEN.events.end();
      },
      2000ms));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(SEEN.m);
    EXPECT_EQ(SEEN.notified.size(), 1u);
  }
  watcher::stop_all();
  admin.logout();
}

}  // namespace

TEST(WatcherDovecot, IdleReportsNewMailAtOnce) {
  QM_PEER_OR_SKIP(server, peers::find_rig_imap());
  watch_and_deliver(server, true);
}

TEST(WatcherDovecot, WithoutIdleNoopPollingFindsIt) {
  QM_PEER_OR_SKIP(server, peers::find_imap_reduced());
  watch_and_deliver(server, false);
}
