// The SMTP client against the rig's SMTP peer (aiosmtpd): both kinds of security, authentication, the
// envelope as the server stored it, and the classification of the peer's scripted refusals.
#include <gtest/gtest.h>

#include "fake_imap.h"
#include "smtp/smtp.h"
#include "smtp_rig.h"
#include "store/store.h"

using error::Code;
using model::Security;

namespace {

std::string user() {
  return rig::user();
}
std::string pass() {
  return rig::pass();
}

// Token goes into Subject and Message-ID so the spool can be searched for this send only; `extra`
// headers land before the blank line, and the body starts with a line beginning with a dot, which
// the client must stuff on the wire.
std::string message(const std::string& token, const std::string& extra = "") {
  return "From: <" + user() + ">\r\nTo: <x@example.org>\r\nSubject: " + token + "\r\nMessage-ID: <" + token +
         "@quenlor.test>\r\n" + extra + "\r\n.first line\r\nbody " + token + "\r\n";
}

// The envelope sender is always the rig account; only the login and password can be varied, which
// is how the refusal cases reach the peer's scripted replies.
error::Result<void> send(Security sec, std::vector<std::string> to, std::string msg,
                         std::string login = user(), std::string password = pass()) {
  return rig::run_on_strand(
      smtp::send(rig::servers(sec), login, password, user(), std::move(to), std::move(msg)));
}

}  // namespace

TEST(SmtpPeer, SendsOverImplicitTlsAndStarttls) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  for (Security sec : {Security::Tls, Security::Starttls}) {
    // A fresh random token per pass keeps the TLS and STARTTLS messages apart in the shared spool.
    const std::string token = "smtp-peer-" + store::random_hex32();
    auto r = send(sec, {"b@example.org", "a@example.org"}, message(token));
    ASSERT_TRUE(r) << r.error().text();
    auto got = rig::wait_spooled(token);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->envelope["port"], sec == Security::Tls ? "tls" : "starttls");
    EXPECT_EQ(got->envelope["login"], user());
    EXPECT_EQ(got->envelope["mail_from"], user());
    // Recipients are given as b then a; an equal array shows their order was kept.
    EXPECT_EQ(got->envelope["rcpt_tos"], nlohmann::json::array({"b@example.org", "a@example.org"}));
    EXPECT_NE(got->data.find("\r\n.first line\r\n"), std::string::npos);  // unstuffed again by the server
  }
}

TEST(SmtpPeer, RefusalsAreClassified) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  struct Case {
    const char* name;
    std::vector<std::string> to;
    std::string extra;
    std::string password;
    Code code;
  };
  // An empty password means the real one (see the call below); the peer's scripted reply is chosen
  // by the password, an X-Peer-Reply header or a reply-NNN recipient. 454 still counts as
  // SmtpAuth, and a 554 whose text names the size counts as TooLarge.
  const std::vector<Case> cases = {
      {"wrong password", {"a@example.org"}, "", "wrong", Code::SmtpAuth},
      {"535", {"a@example.org"}, "", "reply-535", Code::SmtpAuth},
      {"454", {"a@example.org"}, "", "reply-454", Code::SmtpAuth},
      {"552", {"a@example.org"}, "X-Peer-Reply: 552 5.3.4 Message too big\r\n", "", Code::TooLarge},
      {"554 size",
       {"a@example.org"},
       "X-Peer-Reply: 554 5.3.4 Message size exceeds fixed limit\r\n",
       "",
       Code::TooLarge},
      {"550", {"reply-550@example.org"}, "", "", Code::SmtpRejected},
      {"451", {"reply-451@example.org"}, "", "", Code::SmtpRejected},
      {"unknown local user", {"nobody-here@quenlor.test"}, "", "", Code::SmtpRejected},
  };
  for (const auto& c : cases) {
    const std::string token = "smtp-refused-" + store::random_hex32();
    auto r =
        send(Security::Tls, c.to, message(token, c.extra), user(), c.password.empty() ? pass() : c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().text();
    // Each refusal must carry a non-empty detail, so the user sees the server's words.
    EXPECT_TRUE(r.error().detail && !r.error().detail->empty()) << c.name;
    // A refused send must leave nothing in the spool for its token.
    EXPECT_TRUE(rig::spooled(token).empty()) << c.name;
  }
  // A recipient with a line break never reaches the server.
  auto r = send(Security::Tls, {"a@example.org\r\nRCPT TO:<b@example.org>"}, message("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SmtpRejected);
}

TEST(SmtpPeer, VerifyLogsInAndNeedsAPositiveNoop) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  auto t = smtp::transport(rig::servers(Security::Starttls), user(), pass());
  ASSERT_TRUE(t);
  auto ok = rig::run_on_strand(smtp::verify(*t));
  EXPECT_TRUE(ok) << ok.error().text();

  // The peer's login tags: the same account, a NOOP answered 554.
  auto at = user().find('@');
  // The tag goes before the @: an account a@b logs in as a+noop554@b.
  t = smtp::transport(rig::servers(Security::Tls), user().substr(0, at) + "+noop554" + user().substr(at),
                      pass());
  auto no = rig::run_on_strand(smtp::verify(*t));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().code, Code::Unreachable);
  // rfind with position 0 is a prefix test: the detail must begin with the reply code 554.
  EXPECT_EQ(no.error().detail.value_or("").rfind("554 ", 0), 0u) << no.error().text();

  // A wrong password must fail as SmtpAuth, apart from the failed NOOP's Unreachable.
  t = smtp::transport(rig::servers(Security::Tls), user(), "wrong");
  auto bad = rig::run_on_strand(smtp::verify(*t));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::SmtpAuth);
}

TEST(SmtpPeer, StarttlsOntoAWrongCertificateIsTls) {
  QM_SKIP_WITHOUT_SMTP_RIG();
  if (rig::env("QM_BADTLS_SMTP_STARTTLS_PORT").empty()) GTEST_SKIP() << "no bad-certificate peer";
  auto s = rig::servers(Security::Starttls);
  // Keeps the STARTTLS settings and only points the port at the peer with the bad certificate.
  s.smtp_port = rig::port("QM_BADTLS_SMTP_STARTTLS_PORT");
  auto r = rig::run_on_strand(smtp::send(s, user(), pass(), user(), {"a@example.org"}, message("x")));
  ASSERT_FALSE(r);
  // A certificate failure after STARTTLS must come back as Tls, not as a refusal or Unreachable.
  EXPECT_EQ(r.error().code, Code::Tls) << r.error().text();
}
