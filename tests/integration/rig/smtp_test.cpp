// The SMTP peer: authenticated STARTTLS and implicit-TLS submission, the envelope kept in the spool, delivery
// into Dovecot over LMTP, and the scripted replies that the SMTP client's error paths use.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "peers.h"

namespace {

using peers::LineConn;

// `EVP_EncodeBlock` writes 4 output bytes per 3 input bytes, padded, plus a NUL. For 5 input bytes
// the buffer is 4*((5+2)/3)+1 = 9; the call returns 8, and the resize drops the NUL.
std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One SMTP reply, all its lines joined by '\n'; the code is the first three characters.
std::string reply(LineConn& c) {
  std::string all;
  for (;;) {
    std::string line = c.read_line();
    all += line;
    // A '-' at index 3 ("250-AUTH ...") marks a continuation line. A space there, or a line
    // shorter than four characters, ends the reply.
    if (line.size() < 4 || line[3] != '-') return all;
    all += '\n';
  }
}

// `std::stoi` on the three-digit code; it throws if the reply does not start with digits.
int code(const std::string& r) {
  return std::stoi(r.substr(0, 3));
}

std::string say(LineConn& c, const std::string& line) {
  c.write(line + "\r\n");
  return reply(c);
}

// Connected, greeted, (STARTTLS,) EHLO done; returns the EHLO reply.
LineConn open_session(const peers::SmtpServer& smtp, bool implicit_tls, std::string* ehlo) {
  // The implicit-TLS port goes with a TLS handshake on connect; the other port starts in plain
  // text.
  auto c = LineConn::open(smtp.host, implicit_tls ? smtp.tls_port : smtp.starttls_port,
                          implicit_tls ? LineConn::Tls::implicit : LineConn::Tls::none);
  EXPECT_EQ(code(reply(c)), 220);
  std::string e = say(c, "EHLO client.quenlor.test");
  if (!implicit_tls) {
    // On the plain port, AUTH must not appear before STARTTLS. EHLO is sent again after the
    // upgrade, because the capabilities given before TLS no longer apply.
    EXPECT_EQ(e.find("AUTH"), std::string::npos) << "AUTH offered before STARTTLS: " << e;
    EXPECT_EQ(code(say(c, "STARTTLS")), 220);
    c.start_tls();
    e = say(c, "EHLO client.quenlor.test");
  }
  if (ehlo) *ehlo = e;
  return c;
}

std::string auth_plain(LineConn& c, const std::string& user, const std::string& pass) {
  // The AUTH PLAIN response is NUL, user, NUL, password, with an empty authorization identity.
  // `std::string("\0", 1)` is needed because a bare "\0" literal would give an empty string.
  return say(c, "AUTH PLAIN " + base64(std::string("\0", 1) + user + std::string("\0", 1) + pass));
}

}  // namespace

TEST(RigSmtp, StartTlsSendIsDeliveredIntoDovecot) {
  QM_PEER_OR_SKIP(smtp, peers::find_smtp());
  QM_PEER_OR_SKIP(rig, peers::find_rig_imap());
  std::string ehlo;
  auto c = open_session(smtp, false, &ehlo);
  // Checked after STARTTLS, where AUTH must now be offered.
  EXPECT_NE(ehlo.find("AUTH"), std::string::npos) << ehlo;
  ASSERT_EQ(code(auth_plain(c, smtp.user, smtp.pass)), 235);

  std::string id = "<" + peers::unique_name("smtp") + "@quenlor.test>";
  peers::MessageSpec spec;
  spec.subject = "Through the SMTP peer";
  spec.from = "<" + smtp.user + ">";
  spec.to = "<" + rig.user2 + ">";
  spec.body = "Line one\r\n.dot line\r\n";
  spec.message_id = id;
  std::string msg = peers::message(spec);
  ASSERT_EQ(code(say(c, "MAIL FROM:<" + smtp.user + ">")), 250);
  ASSERT_EQ(code(say(c, "RCPT TO:<" + rig.user2 + ">")), 250);
  // The outside recipient is accepted too; the envelope check below expects it in rcpt_tos but not
  // in delivered.
  ASSERT_EQ(code(say(c, "RCPT TO:<outside@example.org>")), 250);
  ASSERT_EQ(code(say(c, "DATA")), 354);
  std::string stuffed;  // dot-stuffing
  for (size_t pos = 0; pos < msg.size();) {
    // Copies each line with its CRLF. A line starting with a dot gets one more dot, so ".dot line"
    // is sent as "..dot line".
    size_t end = msg.find("\r\n", pos) + 2;
    if (msg[pos] == '.') stuffed += '.';
    stuffed += msg.substr(pos, end - pos);
    pos = end;
  }
  // `stuffed` already ends in CRLF, so the "." plus the CRLF that `say` adds form the end-of-data
  // line.
  EXPECT_EQ(code(say(c, stuffed + ".")), 250);
  EXPECT_EQ(code(say(c, "QUIT")), 221);

  auto spooled = peers::wait_for_spooled(smtp, id);
  ASSERT_TRUE(spooled);
  EXPECT_EQ(spooled->data, msg) << "the spool keeps the bytes as sent, dots unstuffed";
  // The envelope JSON is matched as exact text, so the spacing and the order of recipients must be
  // as written.
  EXPECT_NE(spooled->envelope_json.find("\"rcpt_tos\": [\"" + rig.user2 + "\", \"outside@example.org\"]"),
            std::string::npos)
      << spooled->envelope_json;
  EXPECT_NE(spooled->envelope_json.find("\"delivered\": [\"" + rig.user2 + "\"]"), std::string::npos)
      << spooled->envelope_json;

  auto inbox = peers::ImapClient::login(rig, rig.user2, rig.pass2);
  EXPECT_NE(inbox.wait_for("INBOX", id), 0u) << "the message never reached the recipient's INBOX";
  inbox.logout();
}

TEST(RigSmtp, ImplicitTlsAuthAndScriptedReplies) {
  QM_PEER_OR_SKIP(smtp, peers::find_smtp());
  std::string ehlo;
  auto c = open_session(smtp, true, &ehlo);
  // On the implicit-TLS port, AUTH is offered in the first EHLO.
  EXPECT_NE(ehlo.find("AUTH LOGIN PLAIN"), std::string::npos) << "AUTH is offered on the implicit-TLS port";
  EXPECT_EQ(code(say(c, "MAIL FROM:<" + smtp.user + ">")), 530) << "mail needs AUTH";
  EXPECT_EQ(code(auth_plain(c, smtp.user, smtp.pass + "x")), 535);
  // The password "reply-454" makes the peer answer 454 instead of checking the credentials.
  EXPECT_EQ(code(auth_plain(c, smtp.user, "reply-454")), 454);
  ASSERT_EQ(code(auth_plain(c, smtp.user, smtp.pass)), 235);

  EXPECT_EQ(code(say(c, "NOOP")), 250);
  // A sender whose local part is "reply-451" gets that scripted code; the recipients below work
  // the same way with 550.
  EXPECT_EQ(code(say(c, "MAIL FROM:<reply-451@example.org>")), 451);
  ASSERT_EQ(code(say(c, "MAIL FROM:<" + smtp.user + ">")), 250);
  EXPECT_EQ(code(say(c, "RCPT TO:<reply-550@example.org>")), 550);
  // An unknown local part in the mail domain is refused.
  EXPECT_EQ(code(say(c, "RCPT TO:<nobody-here@" + peers::env("QM_MAIL_DOMAIN") + ">")), 550);
  ASSERT_EQ(code(say(c, "RCPT TO:<someone@example.org>")), 250);
  ASSERT_EQ(code(say(c, "DATA")), 354);
  // The X-Peer-Reply header makes the peer end DATA with that header's text as the whole reply
  // line.
  EXPECT_EQ(say(c, "X-Peer-Reply: 552 5.3.4 Message too big for this test\r\nSubject: x\r\n\r\nbody\r\n."),
            "552 5.3.4 Message too big for this test");
  say(c, "QUIT");

  // Scripted per login: a "+noopNNN" tag, and a script file for the login.
  auto tagged = open_session(smtp, true, nullptr);
  std::string login = smtp.user;
  // The tag goes before the '@': "me@host" becomes "me+noop421@host", and for that login NOOP is
  // answered with 421.
  login.insert(login.find('@'), "+noop421");
  ASSERT_EQ(code(auth_plain(tagged, login, smtp.pass)), 235);
  EXPECT_EQ(code(say(tagged, "NOOP")), 421);

  std::string scripted_login = smtp.user;
  scripted_login.insert(scripted_login.find('@'), "+" + peers::unique_name("script"));
  // Writes a script for this login that sets the NOOP reply; this session goes through STARTTLS.
  peers::smtp_script(smtp, scripted_login, R"({"noop": "554 5.0.0 scripted by file"})");
  auto scripted = open_session(smtp, false, nullptr);
  ASSERT_EQ(code(auth_plain(scripted, scripted_login, smtp.pass)), 235);
  EXPECT_EQ(say(scripted, "NOOP"), "554 5.0.0 scripted by file");
}
