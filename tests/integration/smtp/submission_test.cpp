// Sending through Dovecot's submission service (tests/peers/submission), a strict server: lines over 998
// octets are refused and it offers no SMTPUTF8. It relays every accepted message to the SMTP peer, whose
// spool gives back the bytes as delivered. Built messages of every shape arrive unchanged; an
// internationalised domain goes in its ASCII form; a non-ASCII user part fails before the envelope; and a
// refusal names its step.

#include <gtest/gtest.h>

#include <string>

#include "mime/mime.h"
#include "peers.h"
#include "smtp/smtp.h"
#include "smtp_rig.h"
#include "store/store.h"

using error::Code;
using model::Security;

namespace {

struct Submission {
  model::ServerSettings starttls, tls;
  std::string user, pass;
};

std::optional<Submission> find_submission() {
  if (peers::env("QM_SUBMISSION_STARTTLS_PORT").empty() || peers::env("QM_SMTP_SPOOL").empty())
    return std::nullopt;
  Submission s;
  s.starttls.smtp_host = peers::env("QM_SUBMISSION_HOST");
  s.starttls.smtp_port = rig::port("QM_SUBMISSION_STARTTLS_PORT");
  s.starttls.smtp_security = Security::Starttls;
  s.tls = s.starttls;
  s.tls.smtp_port = rig::port("QM_SUBMISSION_TLS_PORT");
  s.tls.smtp_security = Security::Tls;
  s.user = peers::env("QM_SUBMISSION_USER");
  s.pass = peers::env("QM_SUBMISSION_PASS");
  return s;
}

error::Result<void> send(const Submission& s, Security sec, std::vector<std::string> to, std::string bytes) {
  return rig::run_on_strand(smtp::send(sec == Security::Tls ? s.tls : s.starttls, s.user, s.pass, s.user,
                                       std::move(to), std::move(bytes)));
}

// The delivered bytes without the Received header that the submission service puts first.
std::string without_received(const std::string& data) {
  if (!data.starts_with("Received:")) return data;
  std::size_t end = data.find("\r\n");
  while (end != std::string::npos && end + 2 < data.size() && (data[end + 2] == ' ' || data[end + 2] == '\t'))
    end = data.find("\r\n", end + 2);
  return end == std::string::npos ? data : data.substr(end + 2);
}

model::Draft draft(const std::string& token) {
  model::Draft d;
  d.id = token;
  d.account_id = "acc";
  d.to = {"someone@example.org"};
  d.subject = token;
  return d;
}

}  // namespace

// One paragraph of 5,000 characters, an inline image in the HTML, and a plain text whose last line of 2,000
// octets has no line end: each leaves in lines the server takes, over both kinds of security, and arrives
// byte for byte as built.
TEST(SmtpSubmission, BuiltMessagesArriveUnchanged) {
  QM_PEER_OR_SKIP(sub, find_submission());
  struct Case {
    const char* name;
    std::string html, text;
  };
  const Case cases[] = {
      {"paragraph", "<p>" + std::string(5000, 'x') + "</p>", "x"},
      {"inline image", "<p>Bild</p><img src=\"data:image/png;base64," + std::string(4000, 'Q') + "\">",
       "Bild"},
      {"long last text line", "<p>kurz</p>", "Hallo\n" + std::string(2000, 'y')},
  };
  for (const auto& c : cases) {
    for (Security sec : {Security::Starttls, Security::Tls}) {
      SCOPED_TRACE(std::string(c.name) + (sec == Security::Tls ? " tls" : " starttls"));
      const std::string token = "submission-" + store::random_hex32();
      model::Draft d = draft(token);
      d.html = c.html;
      d.text = c.text;
      auto bytes = mime::build(d, model::Identity{"", sub.user}, {}, false);
      ASSERT_TRUE(bytes);
      auto r = send(sub, sec, {"someone@example.org"}, *bytes);
      ASSERT_TRUE(r) << r.error().text();
      auto got = rig::wait_spooled(token);
      ASSERT_TRUE(got);
      EXPECT_EQ(without_received(got->data), *bytes);
    }
  }
}

// Without SMTPUTF8: the domain goes in its ASCII form; a non-ASCII user part ends the send before the
// envelope, with an error that names the address, and nothing is relayed.
TEST(SmtpSubmission, InternationalAddresses) {
  QM_PEER_OR_SKIP(sub, find_submission());
  std::string token = "submission-idna-" + store::random_hex32();
  auto bytes = mime::build(draft(token), model::Identity{"", sub.user}, {}, false);
  ASSERT_TRUE(bytes);
  auto r = send(sub, Security::Starttls, {"someone@ex\xc3\xa4mple.org"}, *bytes);
  ASSERT_TRUE(r) << r.error().text();
  auto got = rig::wait_spooled(token);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope["rcpt_tos"], nlohmann::json::array({"someone@xn--exmple-cua.org"}));

  token = "submission-local-" + store::random_hex32();
  bytes = mime::build(draft(token), model::Identity{"", sub.user}, {}, false);
  ASSERT_TRUE(bytes);
  const std::string local = "j\xc3\xb6rg@example.org";
  r = send(sub, Security::Tls, {"someone@example.org", local}, *bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::MailError(Code::SmtpRejected,
                                        local + ": the server does not accept addresses with non-ASCII "
                                                "characters before the @ (no SMTPUTF8)"));
  EXPECT_TRUE(rig::spooled(token).empty());
}

// A recipient refused at RCPT and a message refused at the end of DATA are told by their step, with the
// server's reply.
TEST(SmtpSubmission, RefusalsNameTheirStep) {
  QM_PEER_OR_SKIP(sub, find_submission());
  // The SMTP peer behind the service refuses this recipient; the service passes the refusal on.
  auto r = send(sub, Security::Starttls, {"reply-550@example.org"}, "Subject: a\r\n\r\nb\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SmtpRejected);
  EXPECT_TRUE(r.error().detail.value_or("").starts_with("RCPT TO:<reply-550@example.org>: 550 "))
      << r.error().text();

  // Bytes that were never through the builder: one line of 1,200 octets.
  r = send(sub, Security::Starttls, {"someone@example.org"}, "Subject: a\r\n\r\n" + std::string(1200, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::MailError(Code::SmtpRejected,
                                        "end of DATA: 500 5.0.0 Line too long (see RFC5321 4.5.3.1.6)"));
}
