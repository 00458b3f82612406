// The per-account connection slots: when a connection is handed out as it is, probed, or replaced.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store_scratch.h"

using namespace std::chrono_literals;
using error::Code;
using error::MailError;

namespace {

// Counts every call to the secret backend's get. It is global so the lambda can reach it without a
// capture, and it is reset in SetUp so each test sees only its own reads; a count of zero shows no
// login was tried.
std::atomic<int> password_reads{0};

// Sets up one stored account "acc" whose IMAP port has no listener, and a secret backend whose get
// always fails with Code::Auth. Any attempt to log in therefore ends at the password step and is
// counted.
class MailSession : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    model::Account a;
    a.id = "acc";
    a.name = "A";
    a.email = "a@example.org";
    a.server.imap_host = "127.0.0.1";
    a.server.imap_port = 1;  // nothing listens there
    ASSERT_TRUE(accounts::save({a}));
    secrets::use_backend({.get = [](const std::string&) -> error::Result<std::string> {
                            ++password_reads;
                            return MailError(Code::Auth);
                          },
                          .set = {},
                          .remove = {}});
    // Reset after the backend is installed, so only reads made by the test itself are counted.
    password_reads = 0;
  }
};

}  // namespace

// The boundary is 20 seconds inclusive: 19.9 s is not due yet, while 20 s and anything longer are.
TEST(MailSessionProbe, IdleTwentyWholeSecondsOrMore) {
  EXPECT_FALSE(mail::probe_due(0s));
  EXPECT_FALSE(mail::probe_due(19900ms));
  EXPECT_TRUE(mail::probe_due(20s));
  EXPECT_TRUE(mail::probe_due(3h));
}

TEST_F(MailSession, UnknownAccountFailsBeforeTheSlotIsMade) {
  auto r = fake::run(mail::session("nobody"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError(Code::NoAccount));
  // The table may still be null if no slot was ever made, so either state counts as no slot for
  // "nobody".
  std::lock_guard lock(mail::SLOTS.mutex);
  EXPECT_TRUE(!mail::SLOTS.table || !mail::SLOTS.table->contains("nobody"));
}

TEST_F(MailSession, SlotsAreSharedPerAccountAndCloseOfANeverUsedOneDoesNothing) {
  // slot returns the same shared pointer for the same id and a different one for another id. close
  // on an account that never connected still leaves a slot with no connection and an unlocked
  // lock.
  auto a = mail::slot("x1");
  EXPECT_EQ(a, mail::slot("x1"));
  EXPECT_NE(a, mail::slot("x2"));
  fake::run([]() -> asio::awaitable<bool> {
    co_await mail::close("never");
    co_return true;
  }());
  auto s = mail::slot("never");
  EXPECT_FALSE(s->conn);
  EXPECT_FALSE(s->lock.locked());
}

TEST_F(MailSession, RecentConnectionIsHandedOutWithoutTraffic) {
  fake::Server srv([](fake::Peer& p) { fake::serve(p); });
  auto sent = fake::run([&]() -> asio::awaitable<std::uint32_t> {
    // The connection is placed straight into the slot, so no login happens. The empty transcript
    // and the zero password reads below show that session sent no probe and did not reconnect.
    mail::slot("acc")->conn.emplace(co_await fake::plain_conn(srv.port()));
    // 99 stays only if session fails. The expected 0 means no tagged command went out on the
    // connection, since the first command would carry tag c1, as the next test shows.
    std::uint32_t tag = 99;
    {
      auto held = co_await mail::session("acc");
      EXPECT_TRUE(held);
      if (held) tag = held->conn().tag();
      EXPECT_TRUE(mail::slot("acc")->lock.locked());
    }
    EXPECT_FALSE(mail::slot("acc")->lock.locked());  // released with the session
    EXPECT_TRUE(mail::slot("acc")->conn);            // and the connection stays for the next one
    mail::slot("acc")->conn.reset();
    co_return tag;
  }());
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(password_reads, 0);
  srv.join();
  EXPECT_EQ(srv.transcript(), "");
}

TEST_F(MailSession, ClosedConnectionIsReplacedAndAFailedLoginLeavesTheSlotEmpty) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 NOOP\r\n");
    p.send("* BYE going away\r\n");
    p.close();
  });
  auto r = fake::run([&]() -> asio::awaitable<error::Result<mail::Session>> {
    // The test sends the NOOP itself, so the slot receives a connection that is already closed.
    // session must then replace it, and that replacement reads the password once and fails with
    // Auth.
    auto conn = co_await fake::plain_conn(srv.port());
    auto noop = co_await conn.noop();
    EXPECT_FALSE(noop);
    EXPECT_TRUE(conn.closed());
    mail::slot("acc")->conn.emplace(std::move(conn));
    co_return co_await mail::session("acc");
  }());
  srv.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError(Code::Auth));  // the replacement's failure, from the secret store
  EXPECT_EQ(password_reads, 1);
  EXPECT_FALSE(mail::slot("acc")->conn);
  EXPECT_FALSE(mail::slot("acc")->lock.locked());
}

// A server over implicit TLS that announces LOGINDISABLED before and again after the login and takes only the
// full address as the login name: the account's address logs in with LOGIN and the connection is usable.
TEST_F(MailSession, FullAddressLogsInWhereLoginDisabledIsAnnouncedOverTls) {
  // The connection below uses implicit TLS to the fake server, so it needs the test trust.
  fake::use_test_trust();
  fake::Server srv(
      [](fake::Peer& p) {
        p.send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n");
        fake::serve(p, [](const std::string& tag, const std::string& cmd) -> std::string {
          // LOGINDISABLED is announced again in the CAPABILITY answer, yet the client is still
          // expected to log in with LOGIN.
          if (cmd == "CAPABILITY\r\n")
            return "* CAPABILITY IMAP4rev1 LOGINDISABLED IDLE\r\n" + tag + " OK done\r\n";
          if (cmd.starts_with("LOGIN "))
            return tag +
                   (cmd == "LOGIN \"dana@outside.test\" \"pw\"\r\n" ? " OK in\r\n" : " NO wrong name\r\n");
          if (cmd.starts_with("SELECT ")) return "* 2 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n";
          return tag + " OK done\r\n";
        });
      },
      "server");
  model::Account a;
  a.id = "outside";
  a.email = "dana@outside.test";
  a.server.imap_host = "localhost";
  a.server.imap_port = srv.port();
  a.server.imap_security = model::Security::Tls;
  // Replaces SetUp's failing backend. The account is not saved, because connect takes it directly.
  secrets::use_backend(
      {.get = [](const std::string&) -> error::Result<std::string> { return std::string("pw"); },
       .set = {},
       .remove = {}});
  auto r = fake::run([&]() -> asio::awaitable<error::Result<std::uint32_t>> {
    auto conn = co_await mail::connect(a);
    if (!conn) co_return conn.error();
    EXPECT_TRUE(conn->has_cap("LOGINDISABLED"));
    auto sel = co_await conn->select("INBOX");
    if (!sel) co_return sel.error();
    co_await imap::Conn::logout(std::move(*conn));
    co_return sel->exists;
  }());
  srv.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 2u);
}

// A connection the server closed soon after its last use (an idle time-out shorter than the probe's 20 s):
// the next operation that changes nothing connects again, under the same hold, instead of failing.
TEST_F(MailSession, AReadOnlyOperationConnectsAgainWhenTheServerClosedTheConnection) {
  fake::use_test_trust();
  std::atomic<int> connections{0};
  fake::Server srv(
      [&](fake::Peer& p) {
        // Only the first connection closes right after its login; the second one serves LIST and
        // everything else normally.
        const bool first = connections++ == 0;
        p.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        if (first) {
          const std::string login = p.line();
          // The reply reuses the login's tag, taken as the text before the first space.
          p.send(login.substr(0, login.find(' ')) + " OK [CAPABILITY IMAP4rev1] in\r\n");
          p.close();  // gone at once, before the next command
          return;
        }
        fake::serve(p, [](const std::string& tag, const std::string& cmd) -> std::string {
          if (cmd.starts_with("LIST ")) return "* LIST () \"/\" INBOX\r\n" + tag + " OK done\r\n";
          return tag + " OK [CAPABILITY IMAP4rev1] done\r\n";
        });
      },
      "server", 2);
  model::Account a;
  a.id = "acc";
  a.email = "a@example.org";
  a.server.imap_host = "localhost";
  a.server.imap_port = srv.port();
  a.server.imap_security = model::Security::Tls;
  ASSERT_TRUE(accounts::save({a}));
  secrets::use_backend(
      {.get = [](const std::string&) -> error::Result<std::string> { return std::string("pw"); },
       .set = {},
       .remove = {}});
  // The hold ends with the temporary result, leaving the server-closed connection in the slot for
  // folders to meet.
  ASSERT_TRUE(fake::run(mail::session("acc")));  // the first connection, closed by the server after the login
  auto listed = fake::run(mail::folders("acc"));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, "INBOX");
  // Two connections show that folders connected again exactly once instead of failing.
  EXPECT_EQ(connections, 2);
  // Closing the account ends the second connection, so its server handler can finish before join.
  fake::run([]() -> asio::awaitable<bool> {
    co_await mail::close("acc");
    co_return true;
  }());
  srv.join();
}
