// Sending through a strict real Postfix (tests/peers/postfix): STARTTLS, SASL login, and a greeting that is
// neither a fully qualified name nor an address literal refused at RCPT. The client's greeting passes and the
// message is queued; the refusal of a bare name reaches the user with the server's reply as its detail.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "peers.h"
#include "smtp/smtp.h"
#include "smtp_rig.h"

using namespace std::chrono_literals;
using error::Code;

namespace {

struct Postfix {
  model::ServerSettings server;
  std::string user, pass;
  std::string log;
};

std::optional<Postfix> find_postfix() {
  if (peers::env("QM_POSTFIX_PORT").empty() || peers::env("QM_RIG_USER").empty()) return std::nullopt;
  Postfix p;
  p.server.smtp_host = peers::env("QM_POSTFIX_HOST");
  p.server.smtp_port = rig::port("QM_POSTFIX_PORT");
  p.server.smtp_security = model::Security::Starttls;
  p.user = peers::env("QM_RIG_USER");
  p.pass = peers::env("QM_RIG_PASS");
  p.log = peers::env("QM_POSTFIX_LOG");
  return p;
}

// Whether Postfix's log shows the message with this Message-ID queued, within a few seconds.
bool queued(const std::string& log, const std::string& message_id) {
  const std::string needle = "message-id=" + message_id;
  for (int i = 0; i < 200; ++i) {
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    if (s.str().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(SmtpPostfix, StrictServerAcceptsTheGreetingAndTheMessage) {
  QM_PEER_OR_SKIP(pf, find_postfix());
  const std::string msg = peers::message("through Postfix");
  auto sent =
      rig::run_on_strand(smtp::send(pf.server, pf.user, pf.pass, pf.user, {"someone@example.org"}, msg));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(queued(pf.log, peers::message_id_of(msg)));
}

TEST(SmtpPostfix, ABareNameIsRefusedWithTheServersReplyAsDetail) {
  QM_PEER_OR_SKIP(pf, find_postfix());
  auto t = smtp::transport(pf.server, pf.user, pf.pass);
  ASSERT_TRUE(t);
  t->hello = "quenlor-mail";
  auto f = rig::run_on_strand(
      smtp::deliver(*t, smtp::Envelope{pf.user, {"someone@example.org"}}, peers::message("bare name")));
  ASSERT_TRUE(f);
  const auto e = smtp::classify(*f);
  EXPECT_EQ(e.code, Code::SmtpRejected);
  EXPECT_EQ(e.detail,
            "RCPT TO:<someone@example.org>: 504 5.5.2 <quenlor-mail>: Helo command rejected: need "
            "fully-qualified hostname");
}

// Postfix offers PIPELINING: the envelope and DATA go in one write, the message and QUIT in another, and what
// Postfix delivers is the message byte for byte (dot-stuffing undone), after the Received: header it puts
// first and with its line ends (LF) in the spool of tests/peers/postfix.
TEST(SmtpPostfix, APipelinedSendDeliversTheExactBytes) {
  QM_PEER_OR_SKIP(pf, find_postfix());
  const std::string spool = peers::env("QM_POSTFIX_SPOOL");
  if (spool.empty()) GTEST_SKIP() << "no spool of the test Postfix";
  std::string msg = peers::message("pipelined through Postfix");
  msg += ".a line that starts with a dot\r\n..and two\r\n.\r\n" + std::string(990, 'x') + "\r\nend\r\n";
  const std::string id = peers::message_id_of(msg);
  auto sent = rig::run_on_strand(smtp::send(pf.server, pf.user, pf.pass, pf.user,
                                            {"a@spool.postfix.test", "b@spool.postfix.test"}, msg));
  ASSERT_TRUE(sent) << sent.error().text();
  std::string delivered;
  for (int i = 0; i < 200 && delivered.empty(); ++i) {
    for (const auto& f : std::filesystem::directory_iterator(spool)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(id) != std::string::npos) delivered = std::move(bytes);
    }
    if (delivered.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(delivered.empty()) << "not delivered";
  std::string expected;
  for (char c : msg)
    if (c != '\r') expected += c;
  ASSERT_TRUE(delivered.starts_with("Received: ")) << delivered.substr(0, 200);
  const auto start = delivered.find(expected.substr(0, expected.find('\n') + 1));
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(delivered.substr(start), expected);
  // Postfix names a client that sends before its answers without PIPELINING; it offered it here.
  std::ifstream log(pf.log);
  const std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(logged.find("improper command pipelining"), std::string::npos);
}
