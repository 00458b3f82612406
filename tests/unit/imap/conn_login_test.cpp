// Connect, TLS and login against the scripted fake server (plain, implicit TLS, STARTTLS, bad certificates).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "imap/conn.h"
#include "net/tls.h"

using namespace std::chrono_literals;
using error::Code;
using error::MailError;
using imap::Conn;
using model::Security;

namespace {

// Each test makes fake::use_test_trust() its first call, before any connection to a fake server is
// opened.
class ImapLogin : public ::testing::Test {
 protected:
  void SetUp() override { fake::use_test_trust(); }
};

// Runs Conn::login to its end through fake::run and hands back its Result; host, Timeouts and
// security are passed through unchanged, so a test can give a padded host name or a short login
// limit.
error::Result<Conn> login(std::uint16_t port, Security sec, std::string user, std::string pass,
                          imap::Timeouts limits = {}, std::string host = "localhost") {
  return fake::run(Conn::login(host, port, sec, std::move(user), std::move(pass), limits));
}

// The client's next line must be exactly "<tag> CAPABILITY"; the answer is an untagged list and a
// tagged OK. For example, caps(p, "c2", "IMAP4rev1") expects "c2 CAPABILITY\r\n" and sends "*
// CAPABILITY IMAP4rev1\r\nc2 OK done\r\n".
void caps(fake::Peer& p, const std::string& expect_tag, const std::string& list) {
  EXPECT_EQ(p.line(), expect_tag + " CAPABILITY\r\n");
  p.send("* CAPABILITY " + list + "\r\n" + expect_tag + " OK done\r\n");
}

}  // namespace

// Capabilities named by the greeting and by the login's answer (as a code or an untagged response) spare the
// CAPABILITY commands; a server that names none gets them before and after the login.
TEST_F(ImapLogin, ImplicitTlsLearnsCapabilitiesFromTheGreetingAndTheLoginsAnswerElseAsks) {
  // tags is the value conn->tag() must end at. It is 1 when AUTHENTICATE is the only command (c1).
  // It is 3 when CAPABILITY c1, AUTHENTICATE c2 and CAPABILITY c3 are all sent.
  struct Case {
    const char* name;
    std::string greeting;
    bool asks_before;
    std::string login_answer;  // after the tag
    bool asks_after;
    std::uint32_t tags;
  } cases[] = {
      {"named in both codes", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready\r\n", false,
       " OK [CAPABILITY IMAP4rev1 idle Move] in\r\n", false, 1},
      {"untagged after the login", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready\r\n", false, "\r\n",
       false, 1},
      {"named nowhere", "* OK ready\r\n", true, " OK in\r\n", true, 3},
      {"another code in the greeting", "* OK [ALERT] CAPABILITY soon\r\n", true, " OK [READ-WRITE] in\r\n",
       true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv(
        [&](fake::Peer& p) {
          p.send(c.greeting);
          int tag = 1;
          // The counter keeps tags in order: with a CAPABILITY before the login, that command
          // takes c1 and AUTHENTICATE takes c2.
          if (c.asks_before) caps(p, "c" + std::to_string(tag++), "IMAP4rev1 AUTH=PLAIN SASL-IR");
          const std::string t = "c" + std::to_string(tag++);
          // base64("\0alice@x\0secret")
          EXPECT_EQ(p.line(), t + " AUTHENTICATE PLAIN AGFsaWNlQHgAc2VjcmV0\r\n");
          // A login_answer of only "\r\n" marks the case where the capabilities come as an
          // untagged line ahead of the tagged OK.
          if (c.login_answer == "\r\n")
            p.send("* CAPABILITY IMAP4rev1 IDLE MOVE\r\n" + t + " OK in\r\n");
          else
            p.send(t + c.login_answer);
          if (c.asks_after) caps(p, "c" + std::to_string(tag++), "IMAP4rev1 idle Move");
        },
        "server");
    // The host has spaces around it, and the login must still succeed.
    auto conn = login(srv.port(), Security::Tls, "alice@x", "secret", {}, "  localhost ");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // Names are upper-cased ("idle Move" gives IDLE and MOVE). The set holds only what came with
    // or after the login, so the greeting's AUTH=PLAIN and SASL-IR are replaced, not merged.
    EXPECT_EQ(conn->caps(), (std::set<std::string>{"IMAP4REV1", "IDLE", "MOVE"}));
    EXPECT_FALSE(conn->busy());
    EXPECT_FALSE(conn->closed());
    EXPECT_FALSE(conn->selected());
    EXPECT_EQ(conn->tag(), c.tags);
  }
}

TEST_F(ImapLogin, StarttlsThenLoginWithASynchronisingLiteralPassword) {
  std::string plain_part;
  // The callback reads its own server's transcript. The pointer is set only after construction,
  // yet before login() makes the client send the STARTTLS the callback waits for.
  fake::Server* server = nullptr;
  fake::Server srv([&](fake::Peer& p) {
    // Capabilities named before TLS are not trusted: they are asked for again over TLS.
    p.send("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN SASL-IR] plain hello\r\n");
    EXPECT_EQ(p.line(), "c1 STARTTLS\r\n");
    p.send("c1 OK begin TLS\r\n");
    // Taken before the handshake, the transcript holds just what the client sent in the clear.
    plain_part = server->transcript();
    ASSERT_TRUE(p.start_tls("server"));
    // A new tag for every command: the tag of STARTTLS is not used again after it.
    caps(p, "c2", "IMAP4rev1 AUTH=PLAIN");  // no SASL-IR: LOGIN
    // Without SASL-IR the client uses LOGIN. The 6-byte password (ä is two bytes in UTF-8) goes as
    // a synchronising literal, so the client must wait for "+" before sending it.
    EXPECT_EQ(p.line(), "c3 LOGIN \"bob\" {6}\r\n");
    p.send("+ ok\r\n");
    EXPECT_EQ(p.read_exact(6), "p\xc3\xa4ss!");
    EXPECT_EQ(p.line(), "\r\n");
    p.send("c3 OK in\r\n");
    caps(p, "c4", "IMAP4rev1");
  });
  server = &srv;
  auto conn = login(srv.port(), Security::Starttls, "bob", "p\xc3\xa4ss!");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // Four tags in all: c1 STARTTLS, c2 CAPABILITY, c3 LOGIN, c4 CAPABILITY.
  EXPECT_EQ(conn->tag(), 4u);
  srv.join();
  EXPECT_EQ(plain_part, "c1 STARTTLS\r\n");  // the only thing sent in the clear
}

// Before TLS anyone on the path may write the server's part: a refusal there is told in fixed words, none of
// the server's, and the connection goes no further.
TEST_F(ImapLogin, StarttlsFailuresShowNoneOfTheServersWords) {
  // No error text may contain any of this lure; the check looks for "phish".
  const std::string lure = "Your mailbox is locked: confirm your password at http://phish.example/";
  struct Case {
    const char* name;
    std::string greeting;
    // When answer is empty the client must fail on the greeting alone, without sending STARTTLS.
    std::string answer;  // to STARTTLS; empty: none is asked
    MailError expected;
  } cases[] = {
      {"refused with NO", "* OK hello\r\n", "c1 NO [ALERT] " + lure + "\r\n",
       MailError(Code::Tls, "the server did not start encryption")},
      {"refused with BAD", "* OK hello\r\n", "c1 BAD " + lure + "\r\n",
       MailError(Code::Tls, "the server did not start encryption")},
      {"pre-authenticated greeting", "* PREAUTH [CAPABILITY IMAP4rev1] " + lure + "\r\n", "",
       MailError(Code::Unreachable, "the server did not start encryption")},
      {"greeting that says goodbye", "* BYE " + lure + "\r\n", "",
       MailError(Code::Unreachable, "the server refused the connection before encryption")},
      // Still known as a connection limit, which is tried again sooner.
      {"goodbye for too many connections", "* BYE Too many connections, " + lure + "\r\n", "",
       MailError(Code::Unreachable,
                 "the server refused the connection before encryption (too many connections)")},
      {"greeting of another kind", "* 1 EXISTS " + lure + "\r\n", "",
       MailError(Code::Unreachable, "unexpected greeting before encryption")},
      {"bytes after the OK", "* OK hello\r\n", std::string("c1 OK go\r\n\x16\x03\x01\x02\x00", 15),
       MailError(Code::Tls, "unexpected data before TLS handshake")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv([&](fake::Peer& p) {
      p.send(c.greeting);
      if (!c.answer.empty()) {
        EXPECT_EQ(p.line(), "c1 STARTTLS\r\n");
        // Each answer is sent whole, so in the last case the extra bytes arrive right behind the
        // OK. That case's explicit length of 15 keeps its trailing NUL byte.
        p.send(c.answer);
      }
      // The client must close the connection rather than go on.
      EXPECT_TRUE(p.wait_closed(3000));
    });
    auto conn = login(srv.port(), Security::Starttls, "u", "p");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), c.expected);
    EXPECT_EQ(conn.error().text().find("phish"), std::string::npos);
    // Only the case whose name says "too many" may count as a connection limit.
    EXPECT_EQ(imap::too_many_connections(conn.error()),
              std::string(c.name).find("too many") != std::string::npos);
    srv.join();
    // A bad greeting means nothing at all was sent; a refused STARTTLS means STARTTLS is all that
    // was sent.
    EXPECT_EQ(srv.transcript(), c.answer.empty() ? "" : "c1 STARTTLS\r\n");
  }
  // Over implicit TLS the greeting is the server's own: its words are kept.
  fake::Server srv([](fake::Peer& p) { p.send("* BYE too busy\r\n"); }, "server");
  auto conn = login(srv.port(), Security::Tls, "u", "p");
  ASSERT_FALSE(conn.ok());
  // Over implicit TLS the BYE text "too busy" becomes the error's detail.
  EXPECT_EQ(conn.error(), MailError(Code::Unreachable, "too busy"));
}

// A server that forbids LOGIN and offers PLAIN without an initial response gets AUTHENTICATE PLAIN with the
// response after its "+"; a second "+" is cancelled with "*".
TEST_F(ImapLogin, LoginDisabledTakesPlainAfterTheContinuation) {
  struct Case {
    const char* name;
    // Each entry is sent only after the client's next line is read and recorded in got.
    std::vector<std::string> after_response;  // the server's lines after the response, each awaiting a line
    std::optional<MailError> expected;
  } cases[] = {
      {"accepted", {"* CAPABILITY IMAP4rev1 IDLE\r\nc3 OK in\r\n"}, std::nullopt},
      {"refused",
       {"c3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
       MailError(Code::Auth, "Authentication failed.")},
      {"asks for more", {"+ more?\r\n", "c3 BAD cancelled\r\n"}, MailError(Code::Auth, "cancelled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    fake::Server srv([&](fake::Peer& p) {
      p.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hello\r\n");
      EXPECT_EQ(p.line(), "c1 STARTTLS\r\n");
      p.send("c1 OK go\r\n");
      ASSERT_TRUE(p.start_tls("server"));
      caps(p, "c2", "IMAP4rev1 AUTH=PLAIN LOGINDISABLED");
      got.push_back(p.line());
      // An empty continuation: the client must send the base64 response as a line of its own.
      p.send("+ \r\n");
      for (const auto& answer : c.after_response) {
        got.push_back(p.line());
        p.send(answer);
      }
      // Only the failing cases wait for the client to close.
      if (c.expected) p.wait_closed(3000);
    });
    auto conn = login(srv.port(), Security::Starttls, "alice@x", "secret");
    srv.join();
    // base64("\0alice@x\0secret")
    std::vector<std::string> sent = {"c3 AUTHENTICATE PLAIN\r\n", "AGFsaWNlQHgAc2VjcmV0\r\n"};
    // A second "+" must be answered with "*". The server's BAD text "cancelled" then becomes the
    // Auth error.
    if (c.after_response.size() > 1) sent.push_back("*\r\n");
    EXPECT_EQ(got, sent);
    if (!c.expected) {
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      // The untagged CAPABILITY sent with the OK replaces the earlier list: IDLE is in it, while
      // AUTH=PLAIN and LOGINDISABLED are not.
      EXPECT_EQ(conn->caps(), (std::set<std::string>{"IMAP4REV1", "IDLE"}));
      EXPECT_FALSE(conn->busy());
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error(), *c.expected);
    }
  }
}

TEST_F(ImapLogin, CertificateProblemsAreTls) {
  struct Case {
    const char* cert;
    const char* says;
  } cases[] = {{"wrongname", "hostname mismatch"}, {"selfsigned", "self-signed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    // The certificate name picks the server's certificate. The callback runs only if the client
    // accepts it, which counts as a failure.
    fake::Server srv([](fake::Peer&) { ADD_FAILURE() << "handshake should fail"; }, c.cert);
    auto conn = login(srv.port(), Security::Tls, "u", "p");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().code, Code::Tls);
    // The reason ("hostname mismatch", "self-signed") is looked for inside the detail, not matched
    // whole.
    EXPECT_NE(conn.error().detail.value_or("").find(c.says), std::string::npos) << conn.error().text();
  }
  // The same over STARTTLS.
  fake::Server srv([](fake::Peer& p) {
    p.send("* OK hello\r\n");
    // The STARTTLS line is read without being checked.
    p.line();
    p.send("c1 OK go\r\n");
    // The server's side of the handshake must fail, because the client rejects the wrongly named
    // certificate.
    EXPECT_FALSE(p.start_tls("wrongname"));
  });
  auto conn = login(srv.port(), Security::Starttls, "u", "p");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().code, Code::Tls);
}

TEST_F(ImapLogin, RefusedLogins) {
  struct Case {
    const char* name;
    std::string caps;
    std::string pass;
    std::string expect_line;
    std::string answer;
    MailError expected;
  } cases[] = {
      {"bad password", "IMAP4rev1 AUTH=PLAIN SASL-IR", "pw", "c2 AUTHENTICATE PLAIN AHUAcHc=\r\n",
       "c2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       MailError(Code::Auth, "Authentication failed.")},
      {"unavailable", "IMAP4rev1", "pw", "c2 LOGIN \"u\" \"pw\"\r\n", "c2 NO [UNAVAILABLE] try later\r\n",
       MailError(Code::Unreachable, "try later")},
      // Too many connections of the user is no wrong password.
      {"connection limit", "IMAP4rev1", "pw", "c2 LOGIN \"u\" \"pw\"\r\n",
       "c2 NO [LIMIT] Maximum number of connections from user+IP exceeded\r\n",
       MailError(Code::Unreachable, "[LIMIT] Maximum number of connections from user+IP exceeded")},
      {"connection limit in words", "IMAP4rev1", "pw", "c2 LOGIN \"u\" \"pw\"\r\n",
       "c2 NO Too many simultaneous connections\r\n",
       MailError(Code::Unreachable, "Too many simultaneous connections")},
      {"NUL in the password goes through LOGIN as a literal", "IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+",
       std::string("a\0b", 3), std::string("c2 LOGIN \"u\" {3+}\r\n") + std::string("a\0b", 3) + "\r\n",
       "c2 BAD no\r\n", MailError(Code::Auth, "no")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv(
        [&](fake::Peer& p) {
          p.send("* OK hi\r\n");
          // Capabilities are asked for with c1, so the login command is always tagged c2.
          caps(p, "c1", c.caps);
          std::string got = p.line();
          // With LITERAL+ the client sends the 3 password bytes as a non-synchronising {3+}
          // literal without waiting for "+". The server reads them and the rest of the line before
          // comparing. Because PLAIN separates its fields with NUL, a NUL in the password is sent
          // with LOGIN even though AUTH=PLAIN and SASL-IR are offered.
          if (got.find("{3+}") != std::string::npos) {
            got += p.read_exact(3);
            got += p.line();
          }
          EXPECT_EQ(got, c.expect_line);
          p.send(c.answer);
          p.wait_closed(3000);
        },
        "server");
    auto conn = login(srv.port(), Security::Tls, "u", c.pass);
    ASSERT_FALSE(conn.ok());
    // UNAVAILABLE and both connection-limit answers must give Unreachable, not Auth. The [LIMIT]
    // code stays in the detail text.
    EXPECT_EQ(conn.error(), c.expected);
  }
}

TEST_F(ImapLogin, ASilentServerRunsIntoTheWholeLoginLimit) {
  // The server never sends a greeting, so only a time limit can end the login.
  fake::Server srv([](fake::Peer& p) { p.wait_closed(5000); });
  imap::Timeouts limits;
  limits.login = 300ms;  // well below the read limit: the login's own limit must end it
  limits.io = 10s;
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = login(srv.port(), Security::Starttls, "u", "p", limits);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), MailError(Code::Timeout));
  // Three seconds is far below the 10 s read limit, so only the 300 ms login limit can have ended
  // the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(TlsServerName, NamesAndAddressesPassEverythingElseFails) {
  for (const char* ok :
       {"localhost", "127.0.0.1", "::1", "mail.example.com.", "a_b.example", "xn--bcher-kva.de"})
    EXPECT_TRUE(tls::valid_server_name(ok)) << ok;
  // A trailing dot, an underscore, an A-label and IPv4 or IPv6 literals pass. An empty name, a
  // space, an empty label, a lone dot, a '$' and a 64-character label (longer than DNS allows)
  // fail.
  for (const std::string& bad : {std::string(""), std::string("bad host"), std::string("a..b"),
                                 std::string(64, 'a') + ".com", std::string("exa$mple"), std::string(".")})
    EXPECT_FALSE(tls::valid_server_name(bad)) << bad;
}
