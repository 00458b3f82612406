// The rig's IMAP peers answer as the IMAP client will need them to: TLS with the test CA on both listeners,
// accounts, a reduced-capability profile, certificates that must be refused, and set-up over IMAP itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "peers.h"

using peers::ImapClient;

namespace {

// True when `part` occurs anywhere in `s`; an empty `part` always matches, because `find` of an
// empty string returns 0.
bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

// Logs in over the implicit-TLS listener, then requires a secured connection, the IMAP4rev1
// capability and an OK answer to NOOP.
TEST(RigImap, TlsLoginVerifiesTheServerAgainstTheTestCa) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  auto c = ImapClient::login(imap, ImapClient::Security::tls);
  EXPECT_TRUE(c.conn().secure());
  EXPECT_TRUE(c.has("IMAP4rev1"));
  EXPECT_TRUE(c.check("NOOP").ok());
  c.logout();
}

TEST(RigImap, StartTlsLoginAfterThePlainGreeting) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  auto conn = peers::LineConn::open(imap.host, imap.starttls_port, peers::LineConn::Tls::none);
  std::string greeting = conn.read_line();
  // `rfind` with position 0 only looks for a match that starts at the beginning, so this is a
  // prefix test: the plain greeting must begin with "* OK".
  EXPECT_EQ(greeting.rfind("* OK", 0), 0u) << greeting;
  conn.write("a1 CAPABILITY\r\n");
  std::string caps;
  // Collects the untagged CAPABILITY lines until the tagged "a1 " reply; that closing line is not
  // added. If the tag never comes, the loop keeps reading.
  for (std::string line = conn.read_line(); line.rfind("a1 ", 0) != 0; line = conn.read_line()) caps += line;
  EXPECT_TRUE(contains(caps, "STARTTLS")) << caps;

  // A second, separate connection goes through the client's own STARTTLS upgrade; the raw exchange
  // above only showed that STARTTLS is advertised in the plain session.
  auto c = ImapClient::login(imap, ImapClient::Security::starttls);
  EXPECT_TRUE(c.conn().secure());
  EXPECT_TRUE(c.check("NOOP").ok());
  c.logout();
}

TEST(RigImap, WrongPasswordIsRefusedAndSecondAccountLogsIn) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  auto c = ImapClient::connect(imap);
  // The LOGIN is sent as a raw command so its tagged status can be read directly; the server must
  // answer NO to the altered password.
  auto r = c.command("LOGIN " + ImapClient::quote(imap.user) + " " + ImapClient::quote(imap.pass + "-wrong"));
  EXPECT_EQ(r.status, "NO") << r.text;

  // The skip comes after the wrong-password check, so that check still counts when no second
  // account is configured.
  if (imap.user2.empty()) GTEST_SKIP() << "no second account (QM_IMAP_USER2)";
  auto second = ImapClient::login(imap, imap.user2, imap.pass2);
  EXPECT_TRUE(second.check("SELECT INBOX").ok());
  second.logout();
}

// The helpers other tests seed with: APPEND, then STORE and EXPUNGE from a second connection, seen by the
// first.
TEST(RigImap, SeedsAndChangesMailOverImap) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  peers::TempMailbox box(imap);
  auto writer = ImapClient::login(imap);
  std::vector<uint32_t> uids;
  for (int i = 0; i < 3; ++i) {
    // Each APPEND returns the new message's UID, and all three messages carry \Flagged.
    uids.push_back(writer.append(box.name(), peers::message("Seed " + std::to_string(i)), "\\Flagged"));
  }
  // The messages were appended in order, so their UIDs must rise; UID 0 is never a valid IMAP UID.
  ASSERT_TRUE(std::is_sorted(uids.begin(), uids.end()));
  ASSERT_NE(uids.front(), 0u);

  auto reader = ImapClient::login(imap);
  EXPECT_EQ(reader.select(box.name()), 3u);
  EXPECT_EQ(reader.search(box.name(), "FLAGGED").size(), 3u);

  // With UIDs 1, 2, 3, this marks 1 as \Seen and expunges 2 on the writer's connection. After the
  // reader's NOOP, SEEN gives [1] and ALL gives [1, 3].
  writer.store(box.name(), std::to_string(uids[0]), "+FLAGS (\\Seen)");
  writer.expunge(box.name(), std::to_string(uids[1]));
  reader.check("NOOP");
  EXPECT_EQ(reader.search(box.name(), "SEEN"), std::vector<uint32_t>{uids[0]});
  EXPECT_EQ(reader.search(box.name(), "ALL"), (std::vector<uint32_t>{uids[0], uids[2]}));

  // A Message-ID that no other run uses, so `wait_for` can only match this message.
  std::string id = "<" + peers::unique_name("late") + "@quenlor.test>";
  writer.append(box.name(), peers::message("Late", id));
  // A result of 0 counts as "not found"; any other value means the reader saw the late message.
  EXPECT_NE(reader.wait_for(box.name(), id), 0u);
  writer.logout();
  reader.logout();
}

TEST(RigImap, ReducedProfileLacksTheExtensions) {
  QM_PEER_OR_SKIP(reduced, peers::find_imap_reduced());
  // Both listeners of the reduced profile, implicit TLS and STARTTLS, must show the same reduced
  // capabilities.
  for (auto security : {ImapClient::Security::tls, ImapClient::Security::starttls}) {
    auto c = ImapClient::login(reduced, security);
    for (const char* cap :
         {"MOVE", "UIDPLUS", "LITERAL+", "LIST-STATUS", "IDLE", "SPECIAL-USE", "CONDSTORE"}) {
      EXPECT_FALSE(c.has(cap)) << cap;
    }
    EXPECT_TRUE(c.has("IMAP4rev1"));
    auto list = c.check("LIST \"\" \"*\"");
    // A LIST line that has the quoted delimiter "." right before Sent shows which hierarchy
    // separator this server uses.
    bool dot_delimiter = std::any_of(list.untagged.begin(), list.untagged.end(),
                                     [](const std::string& u) { return contains(u, "\".\" Sent"); });
    EXPECT_TRUE(dot_delimiter) << "the reduced profile uses \".\" as its hierarchy delimiter";
    c.logout();
  }
}

TEST(RigImap, FullProfileOffersSpecialUseFolders) {
  QM_PEER_OR_SKIP(rig, peers::find_rig_imap());
  auto c = ImapClient::login(rig);
  // Only these five extensions are required here; LIST-STATUS and CONDSTORE, which the reduced
  // check also covers, are not demanded of the full profile.
  for (const char* cap : {"MOVE", "UIDPLUS", "LITERAL+", "IDLE", "SPECIAL-USE"})
    EXPECT_TRUE(c.has(cap)) << cap;
  auto list = c.check("LIST \"\" \"*\"");
  std::string all;
  for (const auto& u : list.untagged) all += u + "\n";
  // Each special-use attribute is searched in the joined text of all LIST lines, so it may appear
  // on any line.
  for (const char* use : {"\\Drafts", "\\Sent", "\\Archive", "\\Junk", "\\Trash"}) {
    EXPECT_TRUE(contains(all, use)) << use << " missing in:\n" << all;
  }
  c.logout();
}

TEST(RigImap, BadCertificatesAreRefused) {
  // Only the self-signed variable decides whether the test runs; the other two port variables are
  // read inside the loop.
  auto self_signed = peers::env("QM_BADTLS_SELFSIGNED_PORT");
  if (self_signed.empty()) {
    if (peers::required()) FAIL() << "QM_BADTLS_* are not set";
    GTEST_SKIP() << "no bad-certificate peer";
  }
  // Turns a port variable into a `uint16_t` through `std::stoi`.
  auto port = [](const char* name) { return static_cast<uint16_t>(std::stoi(peers::env(name))); };
  struct Case {
    const char* port_var;
    bool starttls;
    const char* reason;
  } cases[] = {
      {"QM_BADTLS_SELFSIGNED_PORT", false, "self-signed"},
      {"QM_BADTLS_WRONGNAME_PORT", false, "hostname mismatch"},
      {"QM_BADTLS_IMAP_STARTTLS_PORT", true, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port_var);
    peers::ImapServer server;
    server.host = "localhost";
    (c.starttls ? server.starttls_port : server.tls_port) = port(c.port_var);
    try {
      // The handshake must throw a `runtime_error` whose text names the expected reason. If
      // `connect` returns, a failure is recorded; other exception types are not caught here.
      ImapClient::connect(server, c.starttls ? ImapClient::Security::starttls : ImapClient::Security::tls);
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(contains(e.what(), c.reason)) << e.what();
    }
  }
}

// Accounts added while the peers run are seen at once, also two within the same second.
TEST(RigImap, AddedAccountsLogInAtOnce) {
  QM_PEER_OR_SKIP(rig, peers::find_rig_imap());
  // Two accounts are added one right after the other, so both can fall in the same second.
  for (int i = 0; i < 2; ++i) {
    std::string pass = peers::unique_name("pw");
    std::string login = peers::add_rig_user(peers::unique_name("added"), pass);
    auto c = ImapClient::login(rig, login, pass);
    // `select` returns the message count, which is 0 for a fresh INBOX.
    EXPECT_EQ(c.select("INBOX"), 0u) << "a new account starts empty";
    c.logout();
  }
}
