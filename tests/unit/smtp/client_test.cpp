// The SMTP client against scripted servers (what a real server will not do: no STARTTLS, no AUTH, silence,
// broken replies), the classification of its failures, envelope addresses and the DATA block.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "smtp/smtp.h"

using namespace std::chrono_literals;
using error::Code;
using smtp::Failure;
using Kind = smtp::Failure::Kind;

namespace {

class SmtpClient : public ::testing::Test {
 protected:
  void SetUp() override { fake::use_test_trust(); }
};

smtp::Transport transport_to(std::uint16_t port, model::Security sec, std::string pass = "secret") {
  model::ServerSettings s;
  s.smtp_host = " localhost ";
  s.smtp_port = port;
  s.smtp_security = sec;
  auto t = smtp::transport(s, "alice@x", std::move(pass));
  EXPECT_TRUE(t.ok());
  t->timeout = 2s;
  return *t;
}

std::optional<Failure> deliver(std::uint16_t port, model::Security sec,
                               std::string message = "Subject: a\r\n\r\nb\r\n",
                               std::vector<std::string> to = {"bob@y"}) {
  return fake::run(
      smtp::deliver(transport_to(port, sec), smtp::Envelope{"alice@x", std::move(to)}, std::move(message)));
}

// Reads DATA lines up to the lone dot; the lines as received.
std::string read_data(fake::Peer& p) {
  std::string all;
  for (;;) {
    std::string l = p.line();
    if (l.empty() || l == ".\r\n") return all;
    all += l;
  }
}

void ehlo(fake::Peer& p, const std::string& extensions) {
  // The fake server listens on 127.0.0.1: the greeting names that address.
  EXPECT_EQ(p.line(), "EHLO [127.0.0.1]\r\n");
  p.send("250-fake.test greets you\r\n" + extensions);
}

// The server's side of a session up to a successful login: the greeting, EHLO offering `extensions`, and any
// AUTH.
void logged_in(fake::Peer& p, const std::string& extensions = "250 AUTH PLAIN\r\n") {
  p.send("220 fake.test\r\n");
  ehlo(p, extensions);
  p.line();
  p.send("235 ok\r\n");
}

}  // namespace

TEST(SmtpClassify, ReplyCodesAndFailureKinds) {
  struct Case {
    Failure failure;
    Code code;
  };
  const std::vector<Case> cases = {
      {Failure::reply(535, "535 5.7.8 Authentication credentials invalid"), Code::SmtpAuth},
      {Failure::reply(530, "530 5.7.0 Authentication required"), Code::SmtpAuth},
      {Failure::reply(534, "534 x"), Code::SmtpAuth},
      {Failure::reply(538, "538 x"), Code::SmtpAuth},
      {Failure::reply(454, "454 4.7.0 Temporary authentication failure"), Code::SmtpAuth},
      {Failure::reply(552, "552 5.3.4 Mailbox full"), Code::TooLarge},
      {Failure::reply(554, "554 5.3.4 Message SIZE exceeds fixed limit"), Code::TooLarge},
      {Failure::reply(550, "550 5.3.4 Message too big for system"), Code::TooLarge},
      {Failure::reply(554, "554 5.3.4 Too Large"), Code::TooLarge},
      {Failure::reply(452, "452 4.3.4 Message size exceeds limit"), Code::SmtpRejected},
      {Failure::reply(550, "550 5.1.1 Mailbox unavailable"), Code::SmtpRejected},
      {Failure::reply(451, "451 4.3.0 Local delivery failed"), Code::SmtpRejected},
      {Failure::reply(354, "354 go ahead"), Code::Unreachable},  // not a failure code: an unexpected reply
      {Failure::of(Kind::Timeout, "timed out"), Code::Timeout},
      {Failure::of(Kind::Tls, "hostname mismatch"), Code::Tls},
      {Failure::of(Kind::Io, "bad certificate presented"), Code::Tls},
      {Failure::of(Kind::Auth, "the server does not offer authentication"), Code::SmtpAuth},
      {Failure::of(Kind::Internal, "bad_alloc"), Code::Unknown},
      {Failure::of(Kind::Io, "Connection refused (os error 111)"), Code::Unreachable},
  };
  for (const auto& c : cases) {
    auto e = smtp::classify(c.failure);
    EXPECT_EQ(e.code, c.code) << c.failure.text;
    EXPECT_EQ(e.detail, c.failure.text);
  }
  EXPECT_EQ(Failure::reply(354, "354 go ahead").text, "unexpected reply: 354 go ahead");
  EXPECT_FALSE(Failure::reply(354, "354 go ahead").code);
}

// The detail the user sees: one line of at most 300 bytes, valid UTF-8, whatever the server sent.
TEST(SmtpClassify, DetailIsOneShortLineOfText) {
  const std::string umlauts(200, 'x');
  const std::string long_reply = "554 5.7.1 " + std::string(400, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  } cases[] = {
      {"short", "550 5.1.1 No such user", "550 5.1.1 No such user"},
      {"control characters", "550 a\rb\nc\td\x7f" + std::string(1, '\0') + "e", "550 a b c d  e"},
      {"invalid UTF-8", "550 gr\xfc\xdf", "550 gr\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut", long_reply, long_reply.substr(0, 300) + "\u2026"},
      // 299 bytes, then a two-byte character that does not fit: cut before it.
      {"cut at a character", std::string(299, 'b') + "\xc3\xa4\xc3\xa4", std::string(299, 'b') + "\u2026"},
      {"exactly 300", std::string(298, 'c') + "\xc3\xa4", std::string(298, 'c') + "\xc3\xa4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smtp::detail(c.text), c.detail);
    EXPECT_EQ(smtp::classify(Failure::reply(550, c.text)).detail, c.detail);
  }
}

TEST(SmtpHello, AddressLiteralOfTheLocalAddress) {
  struct Case {
    const char* address;
    const char* literal;
  } cases[] = {
      {"127.0.0.1", "[127.0.0.1]"},
      {"192.0.2.17", "[192.0.2.17]"},
      {"::1", "[IPv6:::1]"},
      {"2001:db8::5", "[IPv6:2001:db8::5]"},
      {"::ffff:192.0.2.1", "[192.0.2.1]"},
      {"fe80::1%1", "[IPv6:fe80::1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp::address_literal(asio::ip::make_address(c.address)), c.literal);
}

TEST(SmtpEnvelope, AddressesThatDoAndDoNotParse) {
  for (const char* ok : {"a@b", "first.last+tag@example.org", "\"john doe\"@example.org", "x@[127.0.0.1]",
                         "j\xc3\xbcrgen@m\xc3\xbc"
                         "ller.de",
                         "o'neil@sub-domain.example_x.org"})
    EXPECT_EQ(smtp::address_error(ok), std::nullopt) << ok;
  struct Bad {
    std::string text;
    std::string why;
  };
  for (const auto& b : std::vector<Bad>{{"", "missing domain or user"},
                                        {"alice", "missing domain or user"},
                                        {"@x", "missing domain or user"},
                                        {"a@", "missing domain or user"},
                                        {"a@b\r\nRCPT TO:<evil@x>", "control character in address"},
                                        {"a\tb@x", "control character in address"},
                                        {"a b@x", "invalid user"},
                                        {".a@x", "invalid user"},
                                        {"a..b@x", "invalid user"},
                                        {"<a@x>", "invalid user"},
                                        {"a@x>", "invalid domain"},
                                        {"a@x.", "invalid domain"},
                                        {"a@[1.2.3.4", "invalid domain"},
                                        {std::string("a\xff@x"), "invalid UTF-8 in address"}})
    EXPECT_EQ(smtp::address_error(b.text), b.why) << b.text;

  auto env = smtp::envelope("me@x", {"a@b", "", "c@d"});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), error::MailError(Code::SmtpRejected, ": missing domain or user"));
  env = smtp::envelope("me x", {"a@b"});
  EXPECT_EQ(env.error(), error::MailError(Code::SmtpRejected, "me x: missing domain or user"));
  env = smtp::envelope("me@x", {});
  EXPECT_EQ(env.error(), error::MailError(Code::SmtpRejected, "missing destination address"));
  env = smtp::envelope("me@x", {"a@b", "A@b"});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->to, (std::vector<std::string>{"a@b", "A@b"}));
}

TEST(SmtpData, LineEndsAndDotStuffing) {
  EXPECT_EQ(smtp::data_block("a\r\n.b\nc\r..d\r\n"), "a\r\n..b\r\nc\r\n...d\r\n.\r\n");
  EXPECT_EQ(smtp::data_block("no end"), "no end\r\n.\r\n");
  EXPECT_EQ(smtp::data_block(".\r\n"), "..\r\n.\r\n");
  EXPECT_EQ(smtp::data_block(""), ".\r\n");
  EXPECT_EQ(smtp::data_block("x\r\n\r\n"), "x\r\n\r\n.\r\n");
}

TEST_F(SmtpClient, TransportHostTrimmedAndBadNamesAreTls) {
  model::ServerSettings s;
  s.smtp_host = "\t mail.example.org \n";
  s.smtp_port = 465;
  s.smtp_security = model::Security::Starttls;
  auto t = smtp::transport(s, " user ", " pw ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "mail.example.org");
  EXPECT_EQ(t->port, 465);
  EXPECT_EQ(t->security, model::Security::Starttls);
  EXPECT_EQ(t->user, " user ");
  EXPECT_EQ(t->password, " pw ");
  EXPECT_EQ(t->timeout, std::chrono::seconds(60));
  EXPECT_EQ(t->hello, "");  // the connection's local address
  s.smtp_host = "bad host";
  EXPECT_EQ(smtp::transport(s, "u", "p").error().code, Code::Tls);
}

TEST_F(SmtpClient, StarttlsDialogueWithPlainAuthSizeAndDotStuffing) {
  std::string plain_part;
  fake::Server* server = nullptr;
  const std::string message = "Subject: x\r\n\r\n.hidden line\r\nend";
  fake::Server srv([&](fake::Peer& p) {
    p.send("220 fake.test ESMTP\r\n");
    ehlo(p, "250-SIZE 1000\r\n250 STARTTLS\r\n");
    EXPECT_EQ(p.line(), "STARTTLS\r\n");
    p.send("220 go ahead\r\n");
    plain_part = server->transcript();
    ASSERT_TRUE(p.start_tls("server"));
    ehlo(p, "250-AUTH LOGIN PLAIN\r\n250-SIZE 1000\r\n250 8BITMIME\r\n");
    // base64("\0alice@x\0secret")
    EXPECT_EQ(p.line(), "AUTH PLAIN AGFsaWNlQHgAc2VjcmV0\r\n");
    p.send("235 2.7.0 ok\r\n");
    // Without PIPELINING each envelope command waits for the answer to the one before: nothing follows it
    // in what the server has read.
    const auto alone = [&](const std::string& command) {
      EXPECT_EQ(p.line(), command);
      EXPECT_TRUE(server->transcript().ends_with(command)) << command << " was not sent alone";
    };
    alone("MAIL FROM:<alice@x> SIZE=" + std::to_string(message.size()) + "\r\n");
    p.send("250 ok\r\n");
    alone("RCPT TO:<bob@y>\r\n");
    p.send("250 ok\r\n");
    alone("RCPT TO:<carol@z>\r\n");
    p.send("251 will forward\r\n");
    alone("DATA\r\n");
    p.send("354 go\r\n");
    EXPECT_EQ(read_data(p), "Subject: x\r\n\r\n..hidden line\r\nend\r\n");
    p.send("250 queued\r\n");
    EXPECT_EQ(p.line(), "QUIT\r\n");
    p.send("221 bye\r\n");
  });
  server = &srv;
  auto f = deliver(srv.port(), model::Security::Starttls, message, {"bob@y", "carol@z"});
  EXPECT_FALSE(f) << f->text;
  srv.join();
  EXPECT_EQ(plain_part, "EHLO [127.0.0.1]\r\nSTARTTLS\r\n");  // nothing else in the clear
}

// With PIPELINING the envelope and DATA go in one write and the message with QUIT in another (the server
// reads each whole group before it answers, which a client waiting for each answer would never send). A
// refused step is reported as without it; after a refusal a DATA that the server accepted gets no message:
// the connection ends instead.
TEST_F(SmtpClient, PipeliningSendsTheEnvelopeAndTheMessageInOneWriteEach) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to MAIL, the two RCPT and DATA (fewer: the server closes after them)
    std::optional<std::string> refused;
    std::string tail;  // what the client sends after the answers
  } cases[] = {
      {"accepted", {"250 ok", "250 ok", "251 will forward", "354 go"}, std::nullopt, ""},
      // One recipient was accepted: the data must not reach it, so the connection ends without it.
      {"a recipient refused, DATA accepted anyway",
       {"250 ok", "550 5.1.1 Unknown", "250 ok", "354 go"},
       "RCPT TO:<bob@y>: 550 5.1.1 Unknown",
       ""},
      {"the sender refused",
       {"553 5.7.1 Not yours", "503 no sender", "503 no sender", "503 no sender"},
       "MAIL FROM:<alice@x>: 553 5.7.1 Not yours",
       "QUIT\r\n"},
      // Nobody to deliver to: a lone dot ends the transaction, and the session ends with QUIT.
      {"every recipient refused, DATA accepted anyway",
       {"250 ok", "550 5.1.1 Unknown", "550 5.1.1 Unknown too", "354 go"},
       "RCPT TO:<bob@y>: 550 5.1.1 Unknown",
       ".\r\nQUIT\r\n"},
      // The refusal that was read is what the user hears, also when the server closes right after it.
      {"421 at MAIL, then the server closes",
       {"421 4.7.0 Too many messages, closing"},
       "MAIL FROM:<alice@x>: 421 4.7.0 Too many messages, closing",
       ""},
      {"550 at RCPT, then the server closes",
       {"250 ok", "550 5.7.1 Relaying denied"},
       "RCPT TO:<bob@y>: 550 5.7.1 Relaying denied",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail;
    fake::Server srv(
        [&](fake::Peer& p) {
          logged_in(p, "250-PIPELINING\r\n250 AUTH PLAIN\r\n");
          EXPECT_EQ(p.line(), "MAIL FROM:<alice@x>\r\n");
          EXPECT_EQ(p.line(), "RCPT TO:<bob@y>\r\n");
          EXPECT_EQ(p.line(), "RCPT TO:<carol@z>\r\n");
          EXPECT_EQ(p.line(), "DATA\r\n");
          std::string answers;
          for (const auto& r : c.replies) answers += r + "\r\n";
          p.send(answers);
          if (c.replies.size() < 4) {
            p.close();
            return;
          }
          if (!c.refused) {
            EXPECT_EQ(read_data(p), "Subject: a\r\n\r\nb\r\n");
            EXPECT_EQ(p.line(), "QUIT\r\n");
            p.send("250 queued\r\n221 bye\r\n");
          }
          // Whatever comes after the answers: the connection's end, or QUIT where DATA was refused.
          for (std::string l = p.line(); !l.empty(); l = p.line()) {
            tail += l;
            if (l == ".\r\n") p.send("554 5.5.1 No valid recipients\r\n");
            if (l == "QUIT\r\n") p.send("221 bye\r\n");
          }
        },
        "server");
    auto f = deliver(srv.port(), model::Security::Tls, "Subject: a\r\n\r\nb\r\n", {"bob@y", "carol@z"});
    srv.join();
    EXPECT_EQ(tail, c.tail);
    if (!c.refused) {
      EXPECT_FALSE(f) << f->text;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(smtp::classify(*f), error::MailError(Code::SmtpRejected, *c.refused));
  }
}

// Once the whole message with its final dot is out, a reply that never comes leaves the outcome unknown: the
// server may have taken the message. The failure keeps its code and names that step.
TEST_F(SmtpClient, NoReplyAfterTheFinalDotIsAnUnknownOutcome) {
  struct Case {
    bool pipelining;
    bool close;  // else the server falls silent
    Code code;
  };
  for (const Case& c : {Case{false, true, Code::Unreachable}, Case{true, true, Code::Unreachable},
                        Case{false, false, Code::Timeout}, Case{true, false, Code::Timeout}}) {
    SCOPED_TRACE(std::string(c.pipelining ? "pipelining, " : "") + (c.close ? "closed" : "silent"));
    fake::Server srv(
        [&](fake::Peer& p) {
          logged_in(p, c.pipelining ? "250-PIPELINING\r\n250 AUTH PLAIN\r\n" : "250 AUTH PLAIN\r\n");
          if (c.pipelining) {
            for (int i = 0; i < 3; ++i) p.line();
            p.send("250 ok\r\n250 ok\r\n354 go\r\n");
          } else {
            for (const char* answer : {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
              p.line();
              p.send(answer);
            }
          }
          EXPECT_EQ(read_data(p), "Subject: a\r\n\r\nb\r\n");
          if (c.close)
            p.close();
          else
            p.wait_closed(5000);
        },
        "server");
    auto t = transport_to(srv.port(), model::Security::Tls);
    t.timeout = 500ms;
    auto f = fake::run(smtp::deliver(t, smtp::Envelope{"alice@x", {"bob@y"}}, "Subject: a\r\n\r\nb\r\n"));
    srv.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stage, smtp::kUnconfirmedStage);
    const auto e = smtp::classify(*f);
    EXPECT_EQ(e.code, c.code) << e.text();
    EXPECT_EQ(e.detail.value_or("").rfind("no reply to the end of DATA: ", 0), 0u) << e.text();
  }
}

TEST_F(SmtpClient, ImplicitTlsWithAuthLoginAndEightBitBody) {
  fake::Server srv(
      [&](fake::Peer& p) {
        p.send("220-fake.test\r\n220 ESMTP\r\n");
        ehlo(p, "250-AUTH=LOGIN\r\n250 8BITMIME\r\n");
        EXPECT_EQ(p.line(), "AUTH LOGIN\r\n");
        p.send("334 VXNlcm5hbWU6\r\n");
        EXPECT_EQ(p.line(), "YWxpY2VAeA==\r\n");
        p.send("334 UGFzc3dvcmQ6\r\n");
        EXPECT_EQ(p.line(), "c2VjcmV0\r\n");
        p.send("235 ok\r\n");
        EXPECT_EQ(p.line(), "MAIL FROM:<alice@x> BODY=8BITMIME\r\n");
        p.send("250 ok\r\n");
        EXPECT_EQ(p.line(), "RCPT TO:<bob@y>\r\n");
        p.send("250 ok\r\n");
        EXPECT_EQ(p.line(), "DATA\r\n");
        p.send("354 go\r\n");
        EXPECT_EQ(read_data(p), "\xc3\xa4\r\n");
        p.send("250 queued\r\n");
        EXPECT_EQ(p.line(), "QUIT\r\n");
      },
      "server");
  auto f = deliver(srv.port(), model::Security::Tls, "\xc3\xa4");
  EXPECT_FALSE(f) << f->text;
}

// STARTTLS must succeed: nothing goes on in the clear. Before TLS anyone on the path may write the server's
// part, so a failure there keeps at most the reply code, never the server's words.
TEST_F(SmtpClient, StarttlsMissingOrRefusedNeverFallsBackToPlainNorShowsTheServersWords) {
  const std::string lure = "Your mailbox is locked: confirm your password at http://phish.example/";
  struct Case {
    const char* name;
    std::string greeting;
    std::string extensions;  // the EHLO answer after its first line; empty: EHLO is not answered so
    std::string answer;      // to STARTTLS; empty: none is asked
    Kind kind;
    error::MailError expected;
  } cases[] = {
      {"not offered", "220 fake.test\r\n", "250 AUTH PLAIN\r\n", "", Kind::Tls,
       error::MailError(Code::Tls, "the server does not offer STARTTLS")},
      {"refused for now", "220 fake.test\r\n", "250-AUTH PLAIN\r\n250 STARTTLS\r\n",
       "454 4.7.0 " + lure + "\r\n", Kind::Tls,
       error::MailError(Code::Tls, "the server did not start encryption")},
      {"not implemented", "220 fake.test\r\n", "250 STARTTLS\r\n", "502 5.5.1 " + lure + "\r\n", Kind::Tls,
       error::MailError(Code::Tls, "the server did not start encryption")},
      {"greeting refused", "554-5.3.2 " + lure + "\r\n554 5.3.2 " + lure + "\r\n", "", "", Kind::Reply,
       error::MailError(Code::SmtpRejected, "the server answered 554 before encryption")},
      {"unreadable greeting", lure + "\r\n", "", "", Kind::Io,
       error::MailError(Code::Unreachable, "unreadable reply before encryption")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv([&](fake::Peer& p) {
      p.send(c.greeting);
      if (!c.extensions.empty()) ehlo(p, c.extensions);
      if (!c.answer.empty()) {
        EXPECT_EQ(p.line(), "STARTTLS\r\n");
        p.send(c.answer);
      }
      p.wait_closed(2000);
    });
    auto f = deliver(srv.port(), model::Security::Starttls);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(smtp::classify(*f), c.expected);
    srv.join();
    EXPECT_EQ(srv.transcript().find("AUTH"), std::string::npos);
    EXPECT_EQ(srv.transcript().find("MAIL"), std::string::npos);
  }
  // Over implicit TLS the greeting is the server's own: its words are kept.
  fake::Server srv([](fake::Peer& p) { p.send("554 5.3.2 no service today\r\n"); }, "server");
  auto f = deliver(srv.port(), model::Security::Tls);
  ASSERT_TRUE(f);
  EXPECT_EQ(smtp::classify(*f), error::MailError(Code::SmtpRejected, "554 5.3.2 no service today"));
}

TEST_F(SmtpClient, ServerWithoutAuthenticationNeverPassesTheTest) {
  for (const char* exts : {"250 SIZE 100\r\n", "250 AUTH CRAM-MD5 XOAUTH2\r\n"}) {
    fake::Server srv(
        [&](fake::Peer& p) {
          p.send("220 fake.test\r\n");
          ehlo(p, exts);
          p.wait_closed(2000);
        },
        "server");
    auto r = fake::run(smtp::verify(transport_to(srv.port(), model::Security::Tls)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::SmtpAuth) << r.error().text();
    srv.join();
    EXPECT_EQ(srv.transcript().find("NOOP"), std::string::npos);
  }
}

TEST_F(SmtpClient, ProbeNoopAnswers) {
  for (const char* answer : {"250 2.0.0 OK\r\n", "554 5.0.0 no\r\n", ""}) {
    fake::Server srv(
        [&](fake::Peer& p) {
          logged_in(p);
          EXPECT_EQ(p.line(), "NOOP\r\n");
          if (!*answer) return p.close();
          p.send(answer);
          EXPECT_EQ(p.line(), "QUIT\r\n");
          p.send("221 bye\r\n");
        },
        "server");
    auto r = fake::run(smtp::verify(transport_to(srv.port(), model::Security::Tls)));
    if (answer[0] == '2') {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // The server's answer, when one came, says why.
      EXPECT_EQ(r.error(), *answer ? error::MailError(Code::Unreachable, "554 5.0.0 no")
                                   : error::MailError(Code::Unreachable));
    }
  }
}

TEST_F(SmtpClient, RefusalsKeepTheReplyCodeAndTheServersWords) {
  fake::Server srv(
      [&](fake::Peer& p) {
        logged_in(p);
        p.line();
        p.send("250 ok\r\n");
        EXPECT_EQ(p.line(), "RCPT TO:<bob@y>\r\n");
        p.send("250 ok\r\n");
        EXPECT_EQ(p.line(), "RCPT TO:<nobody@y>\r\n");
        p.send("550-5.1.1 No such user\r\n550 5.1.1 try again later\r\n");
        EXPECT_EQ(p.line(), "QUIT\r\n");
        p.send("221 bye\r\n");
      },
      "server");
  auto f = deliver(srv.port(), model::Security::Tls, "x", {"bob@y", "nobody@y"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 550);
  EXPECT_EQ(f->text, "550 5.1.1 No such user 5.1.1 try again later");
  EXPECT_EQ(f->stage, "RCPT TO:<nobody@y>");
  EXPECT_EQ(smtp::classify(*f),
            error::MailError(Code::SmtpRejected,
                             "RCPT TO:<nobody@y>: 550 5.1.1 No such user 5.1.1 try again later"));
}

// A refusal names the step the server refused: the sender, a recipient, the DATA command or the message at
// the end of the data. The reply's words decide the code, never the step's address.
TEST_F(SmtpClient, RefusalsNameTheirStep) {
  struct Case {
    int refuse_at;  // 0 MAIL, 1 RCPT, 2 DATA, 3 end of data
    const char* reply;
    const char* detail;
    Code code;
  };
  const Case cases[] = {
      {0, "553 5.7.1 Sender not owned", "MAIL FROM:<alice@x>: 553 5.7.1 Sender not owned",
       Code::SmtpRejected},
      {1, "550 5.1.1 Unknown", "RCPT TO:<size@y>: 550 5.1.1 Unknown", Code::SmtpRejected},
      {2, "554 5.5.1 No valid recipients", "DATA: 554 5.5.1 No valid recipients", Code::SmtpRejected},
      {3, "500 5.0.0 Line too long (see RFC5321 4.5.3.1.6)",
       "end of DATA: 500 5.0.0 Line too long (see RFC5321 4.5.3.1.6)", Code::SmtpRejected},
      {3, "554 5.3.4 Message size exceeds limit", "end of DATA: 554 5.3.4 Message size exceeds limit",
       Code::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    fake::Server srv(
        [&](fake::Peer& p) {
          logged_in(p);
          const char* steps[] = {"MAIL FROM:<alice@x>\r\n", "RCPT TO:<size@y>\r\n", "DATA\r\n"};
          const char* answers[] = {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"};
          for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p.line(), steps[i]);
            if (i == c.refuse_at) break;
            p.send(answers[i]);
          }
          if (c.refuse_at == 3) read_data(p);
          p.send(std::string(c.reply) + "\r\n");
          EXPECT_EQ(p.line(), "QUIT\r\n");
          p.send("221 bye\r\n");
        },
        "server");
    auto f = deliver(srv.port(), model::Security::Tls, "x", {"size@y"});
    srv.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, c.reply);
    EXPECT_EQ(smtp::classify(*f), error::MailError(c.code, c.detail));
  }
}

// Without SMTPUTF8 no 8-bit byte reaches a command: a domain goes in its ASCII form, a non-ASCII user part
// ends the send before MAIL with an error naming the address. With SMTPUTF8 the addresses go as they are.
TEST_F(SmtpClient, InternationalAddresses) {
  const std::string idn = "bob@ex\xc3\xa4mple.org";
  const std::string local = "j\xc3\xb6rg@example.org";
  struct Case {
    const char* name;
    std::string extensions;
    std::vector<std::string> to;
    std::vector<std::string> wire;  // the commands after AUTH up to QUIT (DATA answered 554 to stop early)
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"idna domain",
       "250 AUTH PLAIN\r\n",
       {idn},
       {"MAIL FROM:<alice@x>", "RCPT TO:<bob@xn--exmple-cua.org>", "DATA"},
       std::nullopt},
      {"non-ascii user part",
       "250 AUTH PLAIN\r\n",
       {idn, local},
       {},
       local + ": the server does not accept addresses with non-ASCII characters before the @ (no SMTPUTF8)"},
      {"smtputf8 offered",
       "250-AUTH PLAIN\r\n250 SMTPUTF8\r\n",
       {local},
       {"MAIL FROM:<alice@x> SMTPUTF8", "RCPT TO:<" + local + ">", "DATA"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    fake::Server srv(
        [&](fake::Peer& p) {
          logged_in(p, c.extensions);
          for (;;) {
            std::string l = p.line();
            if (l.empty() || l == "QUIT\r\n") break;
            got.push_back(l.substr(0, l.size() - 2));
            p.send(l == "DATA\r\n" ? "554 stop\r\n" : "250 ok\r\n");
          }
          p.send("221 bye\r\n");
        },
        "server");
    auto f = deliver(srv.port(), model::Security::Tls, "x", c.to);
    srv.join();
    EXPECT_EQ(got, c.wire);
    ASSERT_TRUE(f);
    if (c.detail) {
      EXPECT_EQ(f->kind, Kind::Address);
      EXPECT_EQ(smtp::classify(*f), error::MailError(Code::SmtpRejected, *c.detail));
    } else {
      EXPECT_EQ(f->stage, "DATA");
    }
  }
}

TEST_F(SmtpClient, BrokenServers) {
  struct Case {
    std::string name;
    std::function<void(fake::Peer&)> script;
    Kind kind;
    Code code;
  };
  const std::vector<Case> cases = {
      {"silent", [](fake::Peer& p) { p.wait_closed(3000); }, Kind::Timeout, Code::Timeout},
      {"closes", [](fake::Peer& p) { p.close(); }, Kind::Io, Code::Unreachable},
      {"garbage", [](fake::Peer& p) { p.send("hello there\r\n"); }, Kind::Io, Code::Unreachable},
      {"greeting refused", [](fake::Peer& p) { p.send("554 5.3.2 no service\r\n"); }, Kind::Reply,
       Code::SmtpRejected},
      {"stalls after auth",
       [](fake::Peer& p) {
         logged_in(p);
         p.wait_closed(3000);
       },
       Kind::Timeout, Code::Timeout},
  };
  for (const auto& c : cases) {
    fake::Server srv(c.script, "server");
    auto t = transport_to(srv.port(), model::Security::Tls);
    // Only a silent server waits for the bound; the others end on what the server did, however busy the
    // machine.
    t.timeout = c.kind == Kind::Timeout ? 300ms : 30s;
    auto f = fake::run(smtp::deliver(t, smtp::Envelope{"alice@x", {"bob@y"}}, "x"));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->kind, c.kind) << c.name << ": " << f->text;
    EXPECT_EQ(smtp::classify(*f).code, c.code) << c.name;
  }
}

TEST_F(SmtpClient, RefusedPortAndUntrustedCertificate) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nobody listens there now
  auto r = fake::run(smtp::send(model::ServerSettings{"", 0, model::Security::Tls, "127.0.0.1",
                                                      ntohs(a.sin_port), model::Security::Tls},
                                "alice@x", "pw", "alice@x", {"bob@y"}, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unreachable) << r.error().text();

  fake::Server srv([](fake::Peer&) { ADD_FAILURE() << "handshake should fail"; }, "selfsigned");
  auto f = deliver(srv.port(), model::Security::Tls);
  ASSERT_TRUE(f);
  EXPECT_EQ(smtp::classify(*f).code, Code::Tls) << f->text;

  // STARTTLS onto a certificate for another name.
  fake::Server wrong([](fake::Peer& p) {
    p.send("220 fake.test\r\n");
    ehlo(p, "250 STARTTLS\r\n");
    p.line();
    p.send("220 go\r\n");
    EXPECT_FALSE(p.start_tls("wrongname"));
  });
  f = deliver(wrong.port(), model::Security::Starttls);
  ASSERT_TRUE(f);
  EXPECT_EQ(smtp::classify(*f), error::MailError(Code::Tls, f->text));
  EXPECT_NE(f->text.find("hostname mismatch"), std::string::npos) << f->text;
}
