// An account on a server that allows each user two connections (a common hosting setting): the watcher's and
// the session's. Operations made while the session's first command is slow all succeed on the one session
// connection; a third login is refused with [LIMIT], which is told as such and not as a wrong password; and
// after the watcher's connection is cut, new mail is announced well within a minute.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "imap/failure.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/session.h"
#include "mail/watcher.h"
#include "mail_session_support.h"
#include "peers.h"
#include "records/json.h"
#include "store/events.h"

using namespace std::chrono_literals;

namespace {

std::mutex EVENTS_MUTEX;
std::vector<std::string> EVENTS;  // JSON

void install_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    events::init(
        [](model::MailEvent e) {
          std::lock_guard l(EVENTS_MUTEX);
          EVENTS.push_back(json::write(e));
        },
        [](std::string, std::vector<model::MessageSummary>) {});
  });
}

bool heard(const std::string& event) {
  std::lock_guard l(EVENTS_MUTEX);
  return std::find(EVENTS.begin(), EVENTS.end(), event) != EVENTS.end();
}

// A Dovecot of the rig's users that takes at most `limit` connections per user and address, started for the
// test and stopped with it.
class LimitedDovecot {
 public:
  explicit LimitedDovecot(int limit) {
    const char* dir = std::getenv("QM_PEERS_DIR");
    if (!dir) return;
    dir_ = dir;
    name_ = peers::unique_name("limit");
    const std::string script = std::string(QUENLOR_FIXTURES) + "/../peers/dovecot";
    const std::string cmd = "QM_DOVECOT_USERIP_LIMIT=" + std::to_string(limit) + " bash '" + script + "' '" +
                            dir_ + "' '" + name_ + "' full";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream ports(dir_ + "/" + name_ + "/ports");
    ports >> tls_;
  }
  ~LimitedDovecot() {
    std::ifstream pid(dir_ + "/" + name_ + "/pid");
    long p = 0;
    if (pid >> p && p > 0) {
      const std::string cmd = "kill " + std::to_string(p) + " 2>/dev/null";
      (void)std::system(cmd.c_str());
    }
  }
  std::uint16_t tls_port() const { return tls_; }

 private:
  std::string dir_, name_;
  std::uint16_t tls_ = 0;
};

}  // namespace

TEST(LimitDovecot, TwoConnectionsPerUserAreEnough) {
  QM_PEER_OR_SKIP(rig, peers::find_rig_imap());
  LimitedDovecot dovecot(2);
  ASSERT_NE(dovecot.tls_port(), 0) << "the limited Dovecot did not start";
  install_sink();
  (void)mailtest::data_root();
  ASSERT_TRUE(accounts::save({}));
  tests::DelayProxy proxy("127.0.0.1", dovecot.tls_port(), 0ms);
  peers::ImapServer via = rig;
  via.tls_port = proxy.port();
  const model::Account account = mailtest::add_account(peers::unique_name("acct"), via, rig.user, rig.pass);
  const std::string id = account.id;

  // The watcher's connection first, then the session's.
  watcher::start_all();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (proxy.accepted() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, "INBOX")));

  // Operations made while the session's first command is held all succeed, on the one session connection.
  proxy.hold_next(3000ms);
  auto a = mailtest::start(mail::folders(id));
  auto b = mailtest::start(mail::sync_folder(id, "INBOX"));
  auto c = mailtest::start(mail::folders(id));
  auto ra = a.get();
  auto rb = b.get();
  auto rc = c.get();
  EXPECT_TRUE(ra) << ra.error().text();
  EXPECT_TRUE(rb) << rb.error().text();
  EXPECT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(proxy.accepted(), 2);

  // A third connection is refused: a limit, not a wrong password.
  auto third = mailtest::run(mail::login(account.server, rig.user, rig.pass));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, error::Code::Unreachable) << third.error().text();
  EXPECT_TRUE(imap::too_many_connections(third.error())) << third.error().text();

  // The watcher's connection is cut; mail that arrives then is announced within a minute.
  proxy.cut_oldest();
  const auto cut = std::chrono::steady_clock::now();
  auto appended = mailtest::run([&]() -> asio::awaitable<error::Result<std::optional<std::uint32_t>>> {
    auto held = co_await mail::session(id);
    if (!held) co_return held.error();
    co_return co_await held->conn().append("INBOX", "", peers::message("after the cut"));
  }());
  ASSERT_TRUE(appended) << appended.error().text();
  const std::string news = R"({"type":"newMail","accountId":")" + id + R"(","folder":"INBOX"})";
  while (!heard(news) && std::chrono::steady_clock::now() - cut < 60s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(heard(news));
  std::printf("[ figures  ] new mail announced %.1f s after the watcher's connection was cut\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count());
  watcher::stop_all();
  mailtest::run(mail::close(id));
}
