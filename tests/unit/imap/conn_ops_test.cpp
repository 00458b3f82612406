// The operations of imap::Conn against the scripted fake server: the exact command texts for a full and a
// reduced capability set, and what a real server will not do (IDLE refused, no APPENDUID, NO with codes,
// stalls). g++ 12 warns spuriously about the coroutine frame allocator of long coroutines.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "imap/conn.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using error::Code;
using error::MailError;
using imap::Cmd;
using imap::Conn;

namespace {

// A connection that has learned its capabilities from the fake server.
asio::awaitable<Conn> conn_with(std::uint16_t port) {
  Conn c = co_await fake::plain_conn(port);
  auto r = co_await c.capability();
  EXPECT_TRUE(r.ok());
  co_return c;
}

// A server that answers CAPABILITY with `caps` and everything else through `reply` (default OK).
fake::Server::Script script(std::string caps, fake::Reply reply = {}) {
  return [caps, reply](fake::Peer& p) {
    fake::serve(p, [&](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd == "CAPABILITY\r\n") return "* CAPABILITY " + caps + "\r\n" + tag + " OK done\r\n";
      if (reply) return reply(tag, cmd);
      return tag + " OK done\r\n";
    });
  };
}

// Everything after the first command (CAPABILITY), one command a line.
std::string commands_after_capability(const std::string& transcript) {
  return transcript.substr(transcript.find('\n') + 1);
}

asio::awaitable<bool> all_operations(std::uint16_t port) {
  Conn c = co_await conn_with(port);
  EXPECT_TRUE((co_await c.select("Archiv/2024"s)).ok());
  EXPECT_TRUE((co_await c.ensure("Archiv/2024"s)).ok());  // selected: nothing sent
  EXPECT_TRUE((co_await c.ensure("inbox"s)).ok());
  EXPECT_TRUE((co_await c.fetch("1:*"s, "(UID FLAGS)"s, true)).ok());
  EXPECT_TRUE((co_await c.fetch("3"s, "(UID FLAGS BODY.PEEK[])"s, false)).ok());
  // (g++ 12: no braced lists inside a co_await expression.)
  const std::vector<std::uint32_t> three = {9, 3, 4}, five = {5}, pair = {7, 8};
  EXPECT_TRUE((co_await c.store(three, true, "\\Seen"s)).ok());
  EXPECT_TRUE((co_await c.store(five, false, "\\Flagged"s)).ok());
  EXPECT_TRUE((co_await c.store({}, true, "\\Seen"s)).ok());  // nothing sent
  EXPECT_TRUE((co_await c.delete_uids(three)).ok());
  EXPECT_TRUE((co_await c.delete_uids({})).ok());
  EXPECT_TRUE((co_await c.move_to(pair, "Papierkorb"s)).ok());
  EXPECT_TRUE((co_await c.move_to({}, "Papierkorb"s)).ok());
  const std::string drafts =
      "Entw\xc3\xbc"
      "rfe";
  EXPECT_TRUE((co_await c.append(drafts, "\\Draft \\Seen"s, "Subject: x\r\n\r\nhi\r\n"s)).ok());
  EXPECT_TRUE((co_await c.list()).ok());
  EXPECT_TRUE((co_await c.noop()).ok());
  co_await Conn::logout(std::move(c));
  co_return true;
}

}  // namespace

TEST(ImapOps, CommandTextsWithAFullCapabilitySet) {
  fake::Server srv(script("IMAP4rev1 LITERAL+ UIDPLUS MOVE SPECIAL-USE LIST-EXTENDED LIST-STATUS IDLE"));
  ASSERT_TRUE(fake::run(all_operations(srv.port())));
  srv.join();
  EXPECT_EQ(commands_after_capability(srv.transcript()),
            "c2 SELECT \"Archiv/2024\"\r\n"
            "c3 SELECT INBOX\r\n"
            "c4 UID FETCH 1:* (UID FLAGS)\r\n"
            "c5 FETCH 3 (UID FLAGS BODY.PEEK[])\r\n"
            "c6 UID STORE 3:4,9 +FLAGS.SILENT (\\Seen)\r\n"
            "c7 UID STORE 5 -FLAGS.SILENT (\\Flagged)\r\n"
            "c8 UID STORE 3:4,9 +FLAGS.SILENT (\\Deleted)\r\n"
            "c9 UID EXPUNGE 3:4,9\r\n"
            "c10 UID MOVE 7:8 \"Papierkorb\"\r\n"
            "c11 APPEND \"Entw&APw-rfe\" (\\Draft \\Seen) {18+}\r\n"
            "Subject: x\r\n\r\nhi\r\n\r\n"
            "c12 LIST \"\" \"*\" RETURN (SPECIAL-USE STATUS (UNSEEN))\r\n"
            "c13 NOOP\r\n"
            "c14 LOGOUT\r\n");
}

TEST(ImapOps, CommandTextsWithAReducedCapabilitySet) {
  fake::Server srv(script("IMAP4rev1 SPECIAL-USE"));
  ASSERT_TRUE(fake::run(all_operations(srv.port())));
  srv.join();
  EXPECT_EQ(commands_after_capability(srv.transcript()),
            "c2 SELECT \"Archiv/2024\"\r\n"
            "c3 SELECT INBOX\r\n"
            "c4 UID FETCH 1:* (UID FLAGS)\r\n"
            "c5 FETCH 3 (UID FLAGS BODY.PEEK[])\r\n"
            "c6 UID STORE 3:4,9 +FLAGS.SILENT (\\Seen)\r\n"
            "c7 UID STORE 5 -FLAGS.SILENT (\\Flagged)\r\n"
            "c8 UID STORE 3:4,9 +FLAGS.SILENT (\\Deleted)\r\n"
            "c9 UID SEARCH DELETED\r\n"
            "c10 EXPUNGE\r\n"
            "c11 UID COPY 7:8 \"Papierkorb\"\r\n"
            "c12 UID STORE 7:8 +FLAGS.SILENT (\\Deleted)\r\n"
            "c13 UID SEARCH DELETED\r\n"
            "c14 EXPUNGE\r\n"
            "c15 APPEND \"Entw&APw-rfe\" (\\Draft \\Seen) {18}\r\n"
            "Subject: x\r\n\r\nhi\r\n\r\n"
            "c16 LIST \"\" \"*\"\r\n"
            "c17 NOOP\r\n"
            "c18 LOGOUT\r\n");
}

// Without UIDPLUS the plain EXPUNGE would also remove what another client flagged \Deleted: it is sent only
// when the folder's \Deleted messages are all among the ones being deleted.
TEST(ImapOps, ExpungeWithoutUidplusOnlyWhenNoOtherMessageIsFlaggedDeleted) {
  struct Case {
    const char* name;
    std::string search;  // the answer to UID SEARCH DELETED
    bool expunged;
    bool ok;
  } cases[] = {
      {"only ours", "* SEARCH 9 3 4\r\n", true, true},
      {"ours and a duplicate", "* SEARCH 3 4\r\n* SEARCH 9 4\r\n", true, true},
      {"none left", "* SEARCH\r\n", true, true},
      {"another's too", "* SEARCH 3 4 5 9\r\n", false, true},
      {"only another's", "* SEARCH 2\r\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv(script("IMAP4rev1", [&](const std::string& tag, const std::string& cmd) {
      if (cmd == "UID SEARCH DELETED\r\n") return c.search + tag + " OK done\r\n";
      return tag + " OK done\r\n";
    }));
    auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
      Conn c = co_await conn_with(port);
      const std::vector<std::uint32_t> three = {9, 3, 4};
      auto r = co_await c.delete_uids(three);
      co_await Conn::logout(std::move(c));
      co_return r.ok();
    };
    EXPECT_EQ(fake::run(go(srv.port())), c.ok);
    srv.join();
    const std::string sent = commands_after_capability(srv.transcript());
    EXPECT_EQ(sent.find("EXPUNGE") != std::string::npos, c.expunged) << sent;
    EXPECT_EQ(sent.find("UID STORE 3:4,9 +FLAGS.SILENT (\\Deleted)\r\nc3 UID SEARCH DELETED\r\n"), 3u)
        << sent;
  }
  // A refused SEARCH fails the deletion and expunges nothing.
  fake::Server srv(script("IMAP4rev1", [](const std::string& tag, const std::string& cmd) {
    if (cmd.rfind("UID SEARCH", 0) == 0) return tag + " NO not now\r\n";
    return tag + " OK done\r\n";
  }));
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await conn_with(port);
    const std::vector<std::uint32_t> one = {7};
    auto r = co_await c.delete_uids(one);
    co_await Conn::logout(std::move(c));
    co_return r.ok();
  };
  EXPECT_FALSE(fake::run(go(srv.port())));
  srv.join();
  EXPECT_EQ(srv.transcript().find("EXPUNGE"), std::string::npos);
}

TEST(ImapOps, ResultsAreReadFromTheResponses) {
  fake::Server srv(
      script("IMAP4rev1 LIST-STATUS SPECIAL-USE", [](const std::string& tag, const std::string& cmd) {
        std::string out;
        if (cmd.rfind("SELECT", 0) == 0)
          out = "* 12 EXISTS\r\n* OK [UIDVALIDITY 77] v\r\n* OK [uidnext 40] n\r\n* NO [UIDNEXT x] odd\r\n";
        if (cmd.rfind("UID SEARCH", 0) == 0) out = "* SEARCH 9 2\r\n* SEARCH 5 99999999999 x\r\n* SEARCH\r\n";
        if (cmd.rfind("UID FETCH", 0) == 0)
          out =
              "* 1 FETCH (UID 4 FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS ())\r\n* 3 FETCH (uid 6 FLAGS "
              "(\\Flagged))\r\n";
        if (cmd.rfind("LIST", 0) == 0)
          out =
              "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 3 UNSEEN 2)\r\n"
              "* LIST (\\Noselect \\HasChildren) NIL \"&AMQ-rger\"\r\n* LIST () \"/\" \"inbox\"\r\n"
              "* STATUS \"Unlisted\" (UNSEEN 5)\r\n";
        if (cmd.rfind("APPEND", 0) == 0) return out + tag + " OK [APPENDUID 77 +41] appended\r\n";
        return out + tag + " OK done\r\n";
      }));
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await conn_with(port);
    auto sel = co_await c.select("INBOX"s);
    EXPECT_EQ(*sel, (imap::Selected{"INBOX", 12, 77, 0}));  // the later UIDNEXT code without a number wins
    Cmd search("UID SEARCH ALL");
    auto found = co_await c.search(std::move(search));
    const std::vector<std::uint32_t> expected = {2, 5, 9};
    EXPECT_EQ(*found, expected);
    auto f = co_await c.fetch("1:*"s, "(UID FLAGS)"s, true);
    EXPECT_EQ(f->size(), 2u);
    if (f->size() == 2) {
      EXPECT_EQ((*f)[0].uid, 4u);
      EXPECT_EQ((*f)[1].flags, (std::set<std::string>{"\\flagged"}));
    }
    auto l = co_await c.list();
    EXPECT_EQ(
        *l, (std::vector<imap::Listed>{{"INBOX", "/", {"\\hasnochildren"}, 2},
                                       {"\xc3\x84rger", "", {"\\noselect", "\\haschildren"}, std::nullopt}}));
    auto uid = co_await c.append("INBOX"s, "\\Seen"s, "x"s);
    EXPECT_EQ(*uid, std::optional<std::uint32_t>(41));
    co_return true;
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
}

// A refresh's UID and FLAGS answer: its records in arrival order, a record of another form among them, an
// EXISTS between them counted, and a record of a command sent ahead left to that command; past the budget
// the connection is given up.
TEST(ImapOps, AFlagsFetchKeepsItsRecordsInOrderBesideOtherAnswers) {
  fake::Server srv(script("IMAP4rev1", [](const std::string& tag, const std::string& cmd) {
    std::string out;
    if (cmd.rfind("SELECT", 0) == 0) out = "* 300 EXISTS\r\n* OK [UIDVALIDITY 1] x\r\n";
    if (cmd.rfind("UID FETCH 5 ", 0) == 0) out = "* 5 FETCH (UID 5 FLAGS (\\Seen))\r\n";
    if (cmd.rfind("UID FETCH 1:* ", 0) == 0) {
      for (int i = 1; i <= 300; ++i) {
        if (i == 150)
          out += "* 150 FETCH (UID 150 MODSEQ (7) FLAGS (\\Flagged))\r\n";
        else
          out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS (\\Seen))\r\n";
        if (i == 200) out += "* 301 EXISTS\r\n";
      }
    }
    return out + tag + " OK done\r\n";
  }));
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await conn_with(port);
    EXPECT_TRUE((co_await c.select("INBOX"s)).ok());
    std::vector<imap::Fetched> ahead;
    auto keep = [&ahead](std::variant<imap::Done, imap::Failure> o) {
      for (auto& r : std::get<imap::Done>(o).responses)
        if (auto f = imap::fetched(r)) ahead.push_back(*f);
    };
    EXPECT_TRUE((co_await c.send(Cmd("UID FETCH 5 (UID BODY.PEEK[1])"), keep, 5)).ok());
    auto f = co_await c.fetch("1:*"s, "(UID FLAGS)"s, true);
    EXPECT_EQ(ahead.size(), 1u);
    EXPECT_EQ(f->size(), 300u);
    for (std::size_t i = 0; i < f->size(); ++i) {
      EXPECT_EQ((*f)[i].uid, i + 1);
      EXPECT_EQ((*f)[i].flags, (std::set<std::string>{i + 1 == 150 ? "\\flagged" : "\\seen"}));
    }
    EXPECT_EQ(c.selected()->exists, 301u);
    // A budget of 4 KiB holds about 100 records.
    c.set_command_budget(4096);
    auto over = co_await c.fetch("1:*"s, "(UID FLAGS)"s, true);
    EXPECT_EQ(over.error(), MailError(Code::TooLarge));
    co_return c.closed();
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
}

TEST(ImapOps, FailuresAreConverted) {
  struct Case {
    const char* name;
    std::string answer;
    MailError expected;
  } cases[] = {
      {"select of a missing folder", "NO [NONEXISTENT] Mailbox doesn't exist: X",
       MailError(Code::NoFolder, "Mailbox doesn't exist: X")},
      {"select while unavailable", "NO [UNAVAILABLE] later",
       MailError(Code::Unreachable, "[UNAVAILABLE] later")},
      {"select with BAD", "BAD what", MailError(Code::NoFolder, "what")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv(script("IMAP4rev1", [&](const std::string& tag, const std::string&) {
      return tag + " " + c.answer + "\r\n";
    }));
    auto go = [](std::uint16_t port) -> asio::awaitable<error::Result<imap::Selected>> {
      Conn conn = co_await conn_with(port);
      auto r = co_await conn.select("X"s);
      EXPECT_FALSE(conn.selected());
      co_return r;
    };
    auto r = fake::run(go(srv.port()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }

  // Other operations convert the code: COPY into a missing folder deletes nothing.
  fake::Server srv(script("IMAP4rev1", [](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.rfind("UID COPY", 0) == 0) return tag + " NO [TRYCREATE] no such folder\r\n";
    if (cmd.rfind("APPEND", 0) == 0) return tag + " NO [OVERQUOTA] full\r\n";
    return tag + " OK done\r\n";
  }));
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await conn_with(port);
    const std::vector<std::uint32_t> one = {1};
    auto m = co_await c.move_to(one, "Nope"s);
    EXPECT_EQ(m.error(), MailError(Code::NoFolder, "[TRYCREATE] no such folder"));
    auto a = co_await c.append("INBOX"s, ""s, "x"s);
    EXPECT_EQ(a.error(), MailError(Code::TooLarge, "[OVERQUOTA] full"));
    co_return true;
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
  srv.join();
  EXPECT_EQ(srv.transcript().find("STORE"), std::string::npos);
}

TEST(ImapOps, IdleReportsChangesWaitsAndFailsAsItShould) {
  // An EXISTS during IDLE ends the wait at once.
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 IDLE\r\n");
    p.send("+ idling\r\n");
    std::this_thread::sleep_for(30ms);
    p.send("* 5 EXISTS\r\n");
    EXPECT_EQ(p.line(), "DONE\r\n");
    p.send("* 6 EXISTS\r\nc1 OK idle done\r\n");
    // Then an IDLE with no traffic: DONE after the wait.
    EXPECT_EQ(p.line(), "c2 IDLE\r\n");
    p.send("+ idling\r\n");
    EXPECT_EQ(p.line(), "DONE\r\n");
    p.send("c2 OK idle done\r\n");
    // A refused IDLE.
    EXPECT_EQ(p.line(), "c3 IDLE\r\n");
    p.send("c3 BAD [CLIENTBUG] IDLE not allowed now\r\n");
    // BYE while idling.
    EXPECT_EQ(p.line(), "c4 IDLE\r\n");
    p.send("+ idling\r\n* BYE shutting down\r\n");
    p.wait_closed(3000);
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    const auto t0 = std::chrono::steady_clock::now();
    auto changed = co_await c.idle(10s);
    EXPECT_TRUE(changed.ok() && *changed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(c.busy());
    auto quiet = co_await c.idle(100ms);
    EXPECT_TRUE(quiet.ok() && !*quiet);
    auto refused = co_await c.idle(10s);
    EXPECT_EQ(refused.error(), MailError(Code::Unknown, "IDLE not allowed now"));
    EXPECT_FALSE(c.busy());
    auto bye = co_await c.idle(10s);
    EXPECT_EQ(bye.error(), MailError(Code::Unreachable, "server closed the connection"));
    co_return c.busy() && c.closed();
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
}

TEST(ImapOps, IdleNoticesTheEndOfTheStream) {
  fake::Server srv([](fake::Peer& p) {
    p.line();
    p.send("+ idling\r\n");
    std::this_thread::sleep_for(20ms);
    p.close();
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<error::Result<bool>> {
    Conn c = co_await fake::plain_conn(port);
    co_return co_await c.idle(10s);
  };
  auto r = fake::run(go(srv.port()));
  EXPECT_EQ(r.error(), MailError(Code::Unreachable, "connection closed"));
}

TEST(ImapOps, NoopTimesOutAndLogoutOfABusyConnectionSendsNothing) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 NOOP\r\n");
    EXPECT_TRUE(p.wait_closed(3000));  // no LOGOUT follows
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    imap::Timeouts limits;
    limits.noop = 50ms;
    Conn c = co_await fake::plain_conn(port, limits);
    auto r = co_await c.noop();
    EXPECT_EQ(r.error(), MailError(Code::Timeout));
    EXPECT_TRUE(c.busy());
    co_await Conn::logout(std::move(c));
    co_return true;
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
  srv.join();
  EXPECT_EQ(srv.transcript(), "c1 NOOP\r\n");
}

TEST(ImapOps, LogoutIgnoresASilentServerAfterItsLimit) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 LOGOUT\r\n");
    p.wait_closed(3000);
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    imap::Timeouts limits;
    limits.logout = 50ms;
    Conn c = co_await fake::plain_conn(port, limits);
    co_await Conn::logout(std::move(c));
    co_return true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(fake::run(go(srv.port())));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A fetch with a body sink hands the body literal over piece by piece as it arrives and keeps none of it:
// the record shows an empty body. A sink that fails ends the command with its error and gives the connection
// up.
TEST(ImapOps, BodyLiteralsGoToTheSinkAsTheyArrive) {
  const std::string body(4 << 20, 'x');
  fake::Server srv(script("IMAP4rev1", [&](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.starts_with("UID FETCH 5 (UID BODY.PEEK[2])")) {
      // Another message's body first (the sink declines it), then the one asked for.
      return "* 9 FETCH (UID 12 BODY[2] {6}\r\nother!)\r\n* 1 FETCH (UID 5 BODY[2] {" +
             std::to_string(body.size()) + "}\r\n" + body + " FLAGS (\\Seen))\r\n" + tag + " OK done\r\n";
    }
    return tag + " OK done\r\n";
  }));
  fake::run([&]() -> asio::awaitable<bool> {
    Conn c = co_await conn_with(srv.port());
    std::string got;
    std::size_t largest = 0;
    std::vector<std::pair<std::string, std::uint64_t>> heads;
    imap::BodySink sink{[&](std::string_view head, std::uint64_t size) -> error::Result<bool> {
                          heads.emplace_back(head, size);
                          return head.find("UID 5 ") != std::string_view::npos;
                        },
                        [&](std::string_view chunk) -> error::Result<void> {
                          got += chunk;
                          largest = std::max(largest, chunk.size());
                          return {};
                        }};
    auto f = co_await c.fetch("5"s, "(UID BODY.PEEK[2])"s, true, sink);
    EXPECT_TRUE(f.ok());
    if (!f.ok()) co_return false;
    EXPECT_EQ(f->size(), 2u);
    EXPECT_TRUE(got == body);
    EXPECT_LE(largest, body.size() / 4);  // handed over in pieces, never the whole literal at once
    EXPECT_EQ(heads, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"* 9 FETCH (UID 12 BODY[2] ", 6}, {"* 1 FETCH (UID 5 BODY[2] ", body.size()}}));
    EXPECT_EQ((*f)[0].body, std::optional<std::string>(""));  // the declined one is dropped, not kept
    EXPECT_EQ((*f)[1].body, std::optional<std::string>(""));
    EXPECT_EQ((*f)[1].flags, std::set<std::string>{"\\seen"});  // what follows the literal is still read

    imap::BodySink full{[](std::string_view, std::uint64_t) -> error::Result<bool> { return true; },
                        [](std::string_view) -> error::Result<void> {
                          return MailError(Code::Storage, "No space left on device (os error 28)");
                        }};
    auto failed = co_await c.fetch("5"s, "(UID BODY.PEEK[2])"s, true, full);
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) {
      EXPECT_EQ(failed.error(), MailError(Code::Storage, "No space left on device (os error 28)"));
    }
    EXPECT_TRUE(c.closed());
    co_return true;
  }());

  // A streamed literal meets no response budget: one announced far beyond it is read until the server goes.
  fake::Server large([](fake::Peer& p) {
    const std::string cap = p.line();
    p.send("* CAPABILITY IMAP4rev1\r\n" + cap.substr(0, cap.find(' ')) + " OK done\r\n");
    p.line();
    p.send("* 2 FETCH (UID 6 BODY[2] {300000000}\r\nabc");
    p.close();
  });
  fake::run([&]() -> asio::awaitable<bool> {
    Conn c = co_await conn_with(large.port());
    std::string got;
    imap::BodySink all{[](std::string_view, std::uint64_t) -> error::Result<bool> { return true; },
                       [&](std::string_view chunk) -> error::Result<void> {
                         got += chunk;
                         return {};
                       }};
    auto cut = co_await c.fetch("6"s, "(UID BODY.PEEK[2])"s, true, all);
    EXPECT_FALSE(cut.ok());
    if (!cut.ok()) {
      EXPECT_EQ(cut.error().code, Code::Unreachable);
    }
    EXPECT_EQ(got, "abc");
    co_return true;
  }());
}

// Commands run together go out in one write (the server reads all three before it answers, which a client
// waiting for each answer would never let it do); each gets the untagged responses between the completion
// before it and its own. A literal without LITERAL+ waits for the server's "+", so such commands go one at a
// time.
TEST(ImapRunAll, OneWriteAndEachCommandItsOwnAnswers) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 LIST \"\" \"*\"\r\n");
    EXPECT_EQ(p.line(), "c2 UID STORE 4 +FLAGS.SILENT (\\Seen)\r\n");
    EXPECT_EQ(p.line(), "c3 SELECT INBOX\r\n");
    p.send(
        "* LIST () \"/\" INBOX\r\nc1 OK listed\r\nc2 NO [CANNOT] read-only\r\n* 7 EXISTS\r\n"
        "* OK [UIDVALIDITY 9] v\r\nc3 OK [READ-WRITE] selected\r\n");
    EXPECT_EQ(p.line(), "c4 APPEND x {1}\r\n");  // no LITERAL+: one at a time
    p.send("+ go\r\n");
    EXPECT_EQ(p.read_exact(1), "m");
    EXPECT_EQ(p.line(), "\r\n");
    p.send("c4 OK appended\r\n");
    EXPECT_EQ(p.line(), "c5 NOOP\r\n");
    p.send("c5 OK done\r\n");
  });
  auto r = fake::run([](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    std::vector<Cmd> burst;
    burst.emplace_back("LIST \"\" \"*\"");
    burst.emplace_back("UID STORE 4 +FLAGS.SILENT (\\Seen)");
    burst.emplace_back("SELECT INBOX");
    auto out = co_await c.run_all(std::move(burst));
    EXPECT_EQ(out.size(), 3u);
    if (out.size() != 3) co_return false;
    const auto* list = std::get_if<imap::Done>(&out[0]);
    EXPECT_TRUE(list && list->responses.size() == 1 && list->text == "listed");
    const auto* store = std::get_if<imap::Failure>(&out[1]);
    EXPECT_TRUE(store && std::get<imap::Failure::Server>(store->v).code == "CANNOT");
    auto sel = c.selected_by("INBOX", std::move(out[2]));
    EXPECT_TRUE(sel.ok() && sel->exists == 7 && sel->uidvalidity == 9);
    EXPECT_FALSE(c.take_fresh_selection("INBOX"));  // only the listing's own SELECT is handed on
    EXPECT_FALSE(c.busy());

    std::vector<Cmd> literal;
    literal.emplace_back("APPEND x ");
    literal.back().literal("m");
    literal.emplace_back("NOOP");
    out = co_await c.run_all(std::move(literal));
    EXPECT_TRUE(out.size() == 2 && std::holds_alternative<imap::Done>(out[0]) &&
                std::holds_alternative<imap::Done>(out[1]));
    co_return true;
  }(srv.port()));
  EXPECT_TRUE(r);
  srv.join();
}

// With nothing selected the listing selects the inbox in its own write; that selection is handed on once,
// to a SELECT of the same mailbox. With something selected the LIST goes alone.
TEST(ImapRunAll, TheListingsSelectionIsHandedOnOnce) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 LIST \"\" \"*\"\r\n");
    EXPECT_EQ(p.line(), "c2 SELECT INBOX\r\n");
    p.send("* LIST () \"/\" INBOX\r\nc1 OK listed\r\n* 3 EXISTS\r\nc2 OK selected\r\n");
    fake::serve(p);
  });
  auto r = fake::run([](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    auto listed = co_await c.list_then_select("INBOX");
    EXPECT_TRUE(listed.ok() && listed->size() == 1);
    auto fresh = c.take_fresh_selection("INBOX");
    EXPECT_TRUE(fresh && fresh->exists == 3);
    EXPECT_FALSE(c.take_fresh_selection("INBOX"));
    listed = co_await c.list_then_select("INBOX");  // selected: the LIST alone
    EXPECT_TRUE(listed.ok());
    EXPECT_FALSE(c.take_fresh_selection("INBOX"));
    co_return true;
  }(srv.port()));
  EXPECT_TRUE(r);
  srv.join();
  EXPECT_EQ(srv.transcript().substr(srv.transcript().find("c3")), "c3 LIST \"\" \"*\"\r\n");
}
