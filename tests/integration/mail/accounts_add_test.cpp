// The account test and adding/removing accounts against the rig's Dovecot, SMTP peer and a real
// gnome-keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "dead_paths.h"
#include "fake_imap.h"
#include "mail/account.h"
#include "mail/accounts_add.h"
#include "mail/cancel.h"
#include "net/stream.h"
#include "peers.h"
#include "secrets_keyring.h"
#include "smtp_rig.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store/store.h"

using error::Code;

namespace {

std::string user() {
  return rig::user();
}
std::string pass() {
  return rig::pass();
}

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

// A loopback port whose connections the kernel accepts and nobody ever answers: listening, never accepting.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits up to `ms` for a client to connect and takes its connection (which stays silent); false if none
  // came.
  bool wait_for_client(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    accepted_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
  EXPECT_EQ(no_imap.error().detail.value_or("").rfind("IMAP: Connection refused", 0), 0u)
      << no_imap.error().text();
  in.server.imap_port = imap_port;

  // IMAP passes, the SMTP port refuses the connection.
  in.server.smtp_host = "127.0.0.1";
  in.server.smtp_port = closed_port();
  auto refused = test_account(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::Unreachable) << refused.error().text();
  // The detail names the server that failed, then the reason.
  EXPECT_EQ(refused.error().detail.value_or("").rfind("SMTP: Connection refused", 0), 0u)
      << refused.error().text();
  in.server.smtp_host = "localhost";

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

// Every way a server can be wrong, against real servers: the code and the words the set-up screen reads (the
// server that failed, then a fixed phrase for the cause, the library's text at most after it).
TEST(AccountTest, EachCauseIsToldApart) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  const auto self_signed = rig::env("QM_BADTLS_SELFSIGNED_PORT");
  if (self_signed.empty()) {
    if (peers::required()) FAIL() << "QM_BADTLS_* are not set";
    GTEST_SKIP() << "no bad-certificate peer";
  }
  using S = model::Security;
  const SilentPort silent;
  const auto imap_tls = rig::port("QM_RIG_IMAP_TLS_PORT");
  const auto imap_starttls = rig::port("QM_RIG_IMAP_STARTTLS_PORT");
  const auto smtp_tls = rig::port("QM_SMTP_TLS_PORT");
  const auto smtp_starttls = rig::port("QM_SMTP_STARTTLS_PORT");
  const auto bad_self = rig::port("QM_BADTLS_SELFSIGNED_PORT");
  const auto bad_name = rig::port("QM_BADTLS_WRONGNAME_PORT");
  const auto closed = closed_port();
  mail::TestLimits limits;
  limits.greeting = std::chrono::seconds(2);  // the product's 10 s are measured in SilentTlsPortIsFoundOut

  struct Case {
    const char* what;
    bool smtp;  // the case changes the SMTP server (IMAP stays the working one)
    std::string host;
    std::uint16_t port;
    S security;
    Code code;
    std::string detail_start;
  };
  const Case cases[] = {
      {"name that does not exist", false, "imap.quenlor.invalid", imap_tls, S::Tls, Code::Unreachable,
       "IMAP: name not found: "},
      {"closed IMAP port", false, "127.0.0.1", closed, S::Tls, Code::Unreachable, "IMAP: Connection refused"},
      {"SSL/TLS on the STARTTLS port", false, "localhost", imap_starttls, S::Tls, Code::Tls,
       "IMAP: protocol mismatch: wrong version number"},
      {"STARTTLS on the SSL/TLS port", false, "localhost", imap_tls, S::Starttls, Code::Timeout,
       "IMAP: no greeting within 2 s"},
      {"silent port, STARTTLS", false, "127.0.0.1", silent.port(), S::Starttls, Code::Timeout,
       "IMAP: no greeting within 2 s"},
      {"silent port, SSL/TLS", false, "127.0.0.1", silent.port(), S::Tls, Code::Timeout,
       "IMAP: no answer to the TLS handshake within 2 s"},
      {"self-signed certificate", false, "localhost", bad_self, S::Tls, Code::Tls,
       "IMAP: certificate verify failed: self-signed certificate"},
      {"certificate for another name", false, "localhost", bad_name, S::Tls, Code::Tls,
       "IMAP: certificate verify failed: hostname mismatch"},
      {"SMTP name that does not exist", true, "smtp.quenlor.invalid", smtp_tls, S::Tls, Code::Unreachable,
       "SMTP: name not found: "},
      {"closed SMTP port", true, "localhost", closed, S::Tls, Code::Unreachable, "SMTP: Connection refused"},
      {"SMTP SSL/TLS on the STARTTLS port", true, "localhost", smtp_starttls, S::Tls, Code::Tls,
       "SMTP: protocol mismatch: wrong version number"},
      {"SMTP STARTTLS on the SSL/TLS port", true, "localhost", smtp_tls, S::Starttls, Code::Timeout,
       "SMTP: no greeting within 2 s"},
      {"SMTP silent port", true, "127.0.0.1", silent.port(), S::Tls, Code::Timeout,
       "SMTP: no answer to the TLS handshake within 2 s"},
      {"SMTP self-signed certificate", true, "localhost", bad_self, S::Tls, Code::Tls,
       "SMTP: certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    auto in = input();
    if (c.smtp) {
      in.server.smtp_host = c.host;
      in.server.smtp_port = c.port;
      in.server.smtp_security = c.security;
    } else {
      in.server.imap_host = c.host;
      in.server.imap_port = c.port;
      in.server.imap_security = c.security;
    }
    const auto start = Clock::now();
    auto r = rig::run_on_strand(mail::test_account(in, limits));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().detail.value_or("").rfind(c.detail_start, 0), 0u)
        << c.what << ": " << r.error().text();
    // Nothing waits for the minute of a read or the half minute of the login.
    EXPECT_LT(seconds_since(start), 8.0) << c.what;
  }
}

// A server given as an address literal in brackets, and a name whose first address drops every SYN (a
// network with broken IPv6): the test passes, both servers reached through the second address in seconds,
// far within the connect limits.
TEST(AccountTest, AddressLiteralsAndANameWhoseFirstAddressIsDead) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  auto in = input();
  in.server.imap_host = "[127.0.0.1]";
  in.server.smtp_host = " [127.0.0.1]";
  auto literal = test_account(in);
  EXPECT_TRUE(literal) << literal.error().text();

  // "localhost" answered with a dead address first (the certificates name localhost).
  in = input();
  in.server.imap_host = in.server.smtp_host = "localhost";
  const paths::SynDrop dead_imap("127.0.0.2", in.server.imap_port);
  const paths::SynDrop dead_smtp("127.0.0.2", in.server.smtp_port);
  struct Fixed {
    Fixed() {
      net::fixed_addresses("localhost",
                           {asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")});
    }
    ~Fixed() { net::fixed_addresses("localhost", {}); }
  } fixed;
  const auto start = Clock::now();
  auto second = test_account(in);
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_LT(seconds_since(start), 5.0);
}

// The product's own greeting limit, in real time: STARTTLS chosen on the implicit-TLS port is reported after
// 10 s, not after the login's 30 s or a read's minute.
TEST(AccountTest, SilentTlsPortIsFoundOutWithinTenSeconds) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  auto in = input();
  in.server.imap_host = "localhost";
  in.server.imap_security = model::Security::Starttls;  // on the implicit-TLS port
  const auto start = Clock::now();
  auto r = test_account(in);
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::MailError(Code::Timeout, "IMAP: no greeting within 10 s"));
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 15.0);
}

TEST(AccountTest, RunningCheckCanBeCancelled) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  trust_rig_and_fakes();
  SilentPort silent;
  auto in = input();
  in.server.imap_host = "127.0.0.1";
  in.server.imap_port = silent.port();
  in.server.imap_security = model::Security::Starttls;
  const std::string id = peers::unique_name("check");
  EXPECT_FALSE(mail::cancel(peers::unique_name("nothing-runs")));

  auto running =
      std::async(std::launch::async, [&] { return rig::run_on_strand(mail::test_account(in, {}, id)); });
  // Once the check has connected it waits for a greeting that never comes: cancel it then.
  ASSERT_TRUE(silent.wait_for_client(10000));
  ASSERT_TRUE(mail::cancel(id));
  const auto start = Clock::now();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the cancel did not stop it";
  EXPECT_LT(seconds_since(start), 2.0);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::MailError(Code::Unknown, "cancelled"));

  // A cancel that overtakes its check stops it as soon as it starts; a finished check is not cancelled.
  const std::string early = peers::unique_name("early");
  EXPECT_FALSE(mail::cancel(early));
  auto stopped = rig::run_on_strand(mail::test_account(in, {}, early));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), error::MailError(Code::Unknown, "cancelled"));

  const std::string done = peers::unique_name("done");
  auto passed = rig::run_on_strand(mail::test_account(input(), {}, done));
  EXPECT_TRUE(passed) << passed.error().text();
}
