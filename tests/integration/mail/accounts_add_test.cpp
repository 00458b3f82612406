// The account test and adding/removing accounts against the rig's Dovecot, SMTP peer and a real
// gnome-keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "fake_imap.h"
#include "mail/accounts_add.h"
#include "mail/mail.h"
#include "peers.h"
#include "secrets_keyring.h"
#include "smtp_rig.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store/store.h"

using error::Code;

namespace {

std::string user() { return rig::user(); }
std::string pass() { return rig::pass(); }

// The rig's login with blanks around the address, as typed.
model::AccountInput input(std::string email = " " + user() + "\t", std::string password = pass()) {
  return rig::account_input(std::move(email), std::move(password));
}

// Trust for the rig's servers and the scripted ones at once (the TLS configuration is made once per process):
// one bundle with both, set before the first TLS connection.
void trust_rig_and_fakes() {
  static const bool done = [] {
    const auto bundle = std::filesystem::path(fake::cert_dir()) / "rig-and-fakes.pem";
    std::ofstream out(bundle, std::ios::binary);
    out << rig::slurp(rig::env("SSL_CERT_FILE")) << "\n" << rig::slurp(fake::cert_dir() + "/bundle.pem");
    out.close();
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    return true;
  }();
  (void)done;
}

error::Result<void> test_account(model::AccountInput in) {
  return rig::run_on_strand(mail::test_account(std::move(in)));
}

// A loopback port that nobody listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(AccountTest, RealServersPassWithTheTrimmedAddress) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  auto r = test_account(input());
  EXPECT_TRUE(r) << r.error().text();
}

// The password goes to both servers exactly as typed: blanks around it are part of it.
TEST(AccountTest, PasswordWithBlanksIsUsedUnchanged) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  const std::string password = "  " + peers::unique_name("pw") + " x ";
  const std::string login = peers::add_rig_user(peers::unique_name("blank"), password);
  auto ok = test_account(input(login, password));
  EXPECT_TRUE(ok) << ok.error().text();
  auto trimmed = test_account(input(login, password.substr(2, password.size() - 3)));
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().code, Code::Auth);
}

TEST(AccountTest, FailuresOfEitherServer) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  auto wrong = test_account(input(user(), "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, Code::Auth) << wrong.error().text();
  EXPECT_EQ(wrong.error().detail.value_or("").rfind("IMAP: ", 0), 0u) << wrong.error().text();

  // The IMAP port refuses the connection: the detail names the incoming server.
  auto in = input();
  const auto imap_port = in.server.imap_port;
  in.server.imap_port = closed_port();
  auto no_imap = test_account(in);
  ASSERT_FALSE(no_imap);
  EXPECT_EQ(no_imap.error().code, Code::Unreachable) << no_imap.error().text();
  EXPECT_EQ(no_imap.error().detail.value_or("").rfind("IMAP: Connection refused", 0), 0u) << no_imap.error().text();
  in.server.imap_port = imap_port;

  // IMAP passes, the SMTP port refuses the connection.
  in.server.smtp_host = "127.0.0.1";
  in.server.smtp_port = closed_port();
  auto refused = test_account(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Unreachable) << refused.error().text();
  // The detail names the server that failed, then the reason.
  EXPECT_EQ(refused.error().detail.value_or("").rfind("SMTP: Connection refused", 0), 0u) << refused.error().text();

  // IMAP passes, the SMTP server never authenticates anybody: the test must not pass.
  fake::Server noauth(
      [](fake::Peer& p) {
        p.send("220 open relay\r\n");
        p.line();
        p.send("250-open.test\r\n250 SIZE 1000\r\n");
        p.wait_closed(3000);
      },
      "server");
  in.server.smtp_host = "localhost";
  in.server.smtp_port = noauth.port();
  in.server.smtp_security = model::Security::Tls;
  auto open = test_account(in);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code, Code::SmtpAuth) << open.error().text();
  EXPECT_EQ(open.error().detail.value_or("").rfind("SMTP", 0), 0u) << open.error().text();
}

class AccountsAddReal : public keyring::Suite {
 protected:
  static void SetUpTestSuite() { start("quenlor-accounts-add"); }
  static void TearDownTestSuite() { stop(); }
  void SetUp() override {
    if (!rig::have_smtp()) GTEST_SKIP() << "no SMTP peer: source the env file of tests/peers/start";
    if (!why_.empty()) GTEST_SKIP() << "no Secret Service: " << why_;
    trust_rig_and_fakes();
  }
};

TEST_F(AccountsAddReal, AddStoresThePasswordRemoveTakesItAgain) {
  auto bad = rig::run_on_strand(accounts::add(input(user(), "wrong")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::Auth);
  EXPECT_TRUE(accounts::list().empty());

  auto added = rig::run_on_strand(accounts::add(input()));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->email, user());
  EXPECT_EQ(accounts::list(), std::vector<model::Account>{*added});
  auto secret = rig::run_on_strand(secrets::get(added->id));
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_EQ(*secret, pass());

  ASSERT_TRUE(rig::run_on_strand(accounts::remove(added->id)));
  EXPECT_TRUE(accounts::list().empty());
  auto gone = rig::run_on_strand(secrets::get(added->id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, Code::Auth);
}
