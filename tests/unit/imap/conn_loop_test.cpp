// The command loop of imap::Conn against the scripted fake server: tags, quoting, literals, budgets, BYE,
// EOF, time-outs and the greeting.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_imap.h"
#include "imap/conn.h"

using namespace std::chrono_literals;
using error::Code;
using error::MailError;
using imap::Cmd;
using imap::Conn;
using imap::Done;
using imap::Failure;

namespace {

struct Outcome {
  std::variant<Done, Failure> result = Done{};
  bool busy = false;
  bool closed = false;
};

// Runs the commands on a fresh connection (which never outlives the io_context it was made on).
asio::awaitable<Outcome> run_on(std::uint16_t port, std::vector<Cmd> cmds, imap::Timeouts limits = {}) {
  Conn c = co_await fake::plain_conn(port, limits);
  Outcome out;
  for (auto& cmd : cmds) {
    out.result = co_await c.run(std::move(cmd));
    if (std::holds_alternative<Failure>(out.result)) break;
  }
  out.busy = c.busy();
  out.closed = c.closed();
  co_return out;
}

const Done& done(const std::variant<Done, Failure>& r) {
  static const Done none;
  if (auto* d = std::get_if<Done>(&r)) return *d;
  ADD_FAILURE() << "command failed: " << imap::mail_error(std::get<Failure>(r)).text();
  return none;
}

MailError failed(std::variant<Done, Failure> r) {
  if (std::holds_alternative<Done>(r)) {
    ADD_FAILURE() << "command succeeded";
    return MailError();
  }
  return imap::mail_error(std::get<Failure>(std::move(r)));
}

}  // namespace

TEST(ImapCmd, QuotesShortPrintableStringsAndSendsEverythingElseAsLiterals) {
  struct Case {
    std::string in;
    bool literal;
    std::string quoted;
  } cases[] = {
      {std::string(511, 'a'), false, "\"" + std::string(511, 'a') + "\""},
      {std::string(512, 'a'), true, ""},
      {"a\tb", true, ""},
      {"a\x7f", true, ""},
      {"caf\xc3\xa9", true, ""},
      {"", false, "\"\""},
      {"say \"hi\" \\o/", false, "\"say \\\"hi\\\" \\\\o/\""},
  };
  for (const auto& c : cases) {
    Cmd cmd("X ");
    cmd.string(c.in);
    if (c.literal) {
      ASSERT_EQ(cmd.chunks.size(), 1u) << c.in;
      EXPECT_EQ(cmd.chunks[0].first, "X ");
      EXPECT_EQ(cmd.chunks[0].second, c.in);
      EXPECT_EQ(cmd.tail, "");
    } else {
      EXPECT_TRUE(cmd.chunks.empty()) << c.in;
      EXPECT_EQ(cmd.tail, "X " + c.quoted);
    }
  }
  struct Box {
    std::string in, out;
  } boxes[] = {{"inbox", "INBOX"},
               {"Inbox", "INBOX"},
               {"INBOX/Sub", "\"INBOX/Sub\""},
               {"inboxes", "\"inboxes\""},
               {"Entw\xc3\xbc"
                "rfe",
                "\"Entw&APw-rfe\""}};
  for (const auto& b : boxes) {
    Cmd cmd;
    cmd.mailbox(b.in);
    EXPECT_EQ(cmd.tail, b.out);
  }
}

TEST(ImapConnLoop, TagsCapabilitiesForeignTagsAndUnparsableLines) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 CAPABILITY\r\n");
    p.send(
        "* capability imap4rev1 literal+ Auth=Plain\r\n\r\ngarbage\r\nzz OK other\r\nc1 OK [READ-WRITE] "
        "fine\r\n");
    EXPECT_EQ(p.line(), "c2 NOOP\r\n");
    p.send("c2 NO [ALERT] not now\r\n");
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    auto cap = co_await c.run(Cmd("CAPABILITY"));
    const Done& d = done(cap);
    EXPECT_EQ(d.code, "READ-WRITE");
    EXPECT_EQ(d.text, "fine");
    // The empty and the unreadable line are skipped; the foreign completion is kept.
    EXPECT_EQ(d.responses.size(), 2u);
    if (d.responses.size() == 2) {
      EXPECT_EQ(d.responses[1].as<imap::parse::Tagged>()->tag, "zz");
    }
    EXPECT_FALSE(c.busy());
    auto before = c.last_used();
    auto no = co_await c.run(Cmd("NOOP"));
    auto* f = std::get_if<Failure>(&no);
    EXPECT_TRUE(f && std::get<Failure::Server>(f->v) == (Failure::Server{"ALERT", "not now"}));
    EXPECT_FALSE(c.busy());
    EXPECT_GE(c.last_used(), before);
    co_return c.tag() == 2;
  };
  EXPECT_TRUE(fake::run(go(srv.port())));

  // capability() builds an upper-cased set.
  fake::Server srv2([](fake::Peer& p) {
    p.line();
    p.send("* CAPABILITY imap4rev1 literal+ auth=plain\r\nc1 OK done\r\n");
  });
  auto caps = [](std::uint16_t port) -> asio::awaitable<std::set<std::string>> {
    Conn c = co_await fake::plain_conn(port);
    auto r = co_await c.capability();
    EXPECT_TRUE(r.ok());
    co_return c.caps();
  };
  EXPECT_EQ(fake::run(caps(srv2.port())), (std::set<std::string>{"IMAP4REV1", "LITERAL+", "AUTH=PLAIN"}));
}

TEST(ImapConnLoop, SynchronisingLiteralWaitsForContinuationLiteralPlusGoesInOneWrite) {
  fake::Server srv([](fake::Peer& p) {
    // Without LITERAL+: the first piece ends at the announcement; nothing more comes before "+".
    EXPECT_EQ(p.line(), "c1 LOGIN \"me\" {6}\r\n");
    EXPECT_FALSE(p.wait_closed(50));  // nothing else arrives meanwhile
    p.send("* OK waiting\r\n+ go\r\n");
    EXPECT_EQ(p.read_exact(6), "p\xc3\xa4ss!");
    EXPECT_EQ(p.line(), " tail\r\n");
    p.send("c1 OK in\r\n");
    EXPECT_EQ(p.line(), "c2 CAPABILITY\r\n");
    p.send("* CAPABILITY IMAP4rev1 LITERAL+\r\nc2 OK\r\n");
    EXPECT_EQ(p.line(), "c3 X {2+}\r\n");
    EXPECT_EQ(p.read_exact(2), "\x01\x02");
    EXPECT_EQ(p.line(), "\r\n");
    p.send("c3 OK\r\n");
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<std::size_t> {
    Conn c = co_await fake::plain_conn(port);
    Cmd login("LOGIN ");
    login.string("me").text(" ").string("p\xc3\xa4ss!").text(" tail");
    auto r = co_await c.run(std::move(login));
    const std::size_t untagged = done(r).responses.size();  // the "* OK waiting" before "+"
    EXPECT_TRUE((co_await c.capability()).ok());
    Cmd x("X ");
    x.string("\x01\x02");
    done(co_await c.run(std::move(x)));
    co_return untagged;
  };
  EXPECT_EQ(fake::run(go(srv.port())), 1u);
}

TEST(ImapConnLoop, TaggedNoBeforeTheLiteralEndsTheCommand) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 APPEND \"Box\" {3}\r\n");
    p.send("c1 NO [TRYCREATE] no such box\r\n");
    EXPECT_TRUE(p.wait_closed(2000));  // the literal never comes
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    const auto created = c.last_used();
    Cmd cmd("APPEND ");
    cmd.string("Box").text(" ").literal("abc");
    auto err = failed(co_await c.run(std::move(cmd)));
    EXPECT_EQ(err, MailError(Code::NoFolder, "[TRYCREATE] no such box"));
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(c.last_used(), created);  // an early completion does not count as use
    co_return true;
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
}

TEST(ImapConnLoop, TransportFailuresLeaveTheConnectionBusyOrClosed) {
  struct Case {
    const char* name;
    std::string server_sends;
    MailError expected;
    bool closed;
  } cases[] = {
      {"bye mid-command", "* 1 EXISTS\r\n* BYE going away\r\n",
       MailError(Code::Unreachable, "server closed the connection"), true},
      {"eof inside a literal", "* 1 FETCH (BODY[] {10}\r\nabc",
       MailError(Code::Unreachable, "connection closed"), true},
      {"eof inside a line", "* 1 EXI", MailError(Code::Unreachable, "connection closed"), true},
      {"oversized literal", "* 1 FETCH (BODY[] {268435456}\r\n", MailError(Code::TooLarge), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv([&](fake::Peer& p) {
      p.line();
      p.send(c.server_sends);
      if (c.expected.code != Code::TooLarge) {
        p.close();
      } else {
        p.wait_closed(3000);
      }
    });
    auto r = fake::run(run_on(srv.port(), {Cmd("FETCH 1 BODY[]")}));
    EXPECT_EQ(failed(std::move(r.result)), c.expected);
    EXPECT_TRUE(r.busy);
    EXPECT_EQ(r.closed, c.closed);
  }
}

TEST(ImapConnLoop, LiteralInOneByteSegmentsIsReassembled) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += static_cast<char>(i % 256);
  body += "(\"){5}\r\n";
  fake::Server srv([&](fake::Peer& p) {
    p.line();
    std::string resp = "* 1 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
    p.send(resp + "c1 OK done\r\n", 1);
  });
  auto r = fake::run(run_on(srv.port(), {Cmd("UID FETCH 7 BODY[]")}));
  const Done& d = done(r.result);
  ASSERT_EQ(d.responses.size(), 1u);
  auto f = imap::fetched(d.responses[0]);
  ASSERT_TRUE(f && f->body);
  EXPECT_EQ(*f->body, body);

  // A large literal (read past the buffer, straight into the response) arrives byte for byte too.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 7) % 256);
  fake::Server srv2([&](fake::Peer& p) {
    p.line();
    p.send("* 2 FETCH (UID 8 BODY[] {" + std::to_string(big.size()) + "}\r\n" + big + " FLAGS (\\Seen))\r\n");
    p.send("c1 OK done\r\n");
  });
  auto r2 = fake::run(run_on(srv2.port(), {Cmd("UID FETCH 8 BODY[]")}));
  const Done& d2 = done(r2.result);
  ASSERT_EQ(d2.responses.size(), 1u);
  auto f2 = imap::fetched(d2.responses[0]);
  ASSERT_TRUE(f2 && f2->body);
  EXPECT_TRUE(*f2->body == big);
  EXPECT_EQ(f2->flags, (std::set<std::string>{"\\seen"}));
}

TEST(ImapConnLoop, UntaggedFloodBreaksTheCommandBudget) {
  fake::Server srv([](fake::Peer& p) {
    p.line();
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += "* OK [ALERT] filler filler filler filler filler filler\r\n";
    for (int i = 0; i < 100 && !p.wait_closed(0); ++i) p.send(chunk);
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    c.set_command_budget(1 << 20);
    auto err = failed(co_await c.run(Cmd("NOOP")));
    EXPECT_EQ(err, MailError(Code::TooLarge));
    co_return c.closed() && c.busy();
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
}

// The budget counts what parsed responses take in memory: a stream of tiny values (a few bytes each on the
// wire, tens of bytes each once parsed) breaks it long before its wire size would.
TEST(ImapConnLoop, CommandBudgetCountsParsedMemoryNotWireBytes) {
  std::string line = "* 1 FETCH (";
  for (int i = 0; i < 100; ++i) line += "a ";
  line += "a)\r\n";
  const std::size_t lines = 500;  // about 100 KB on the wire, several MB once parsed
  struct Case {
    std::size_t budget;
    bool fits;
  } cases[] = {{512u << 10, false}, {64u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    fake::Server srv([&](fake::Peer& p) {
      p.line();
      std::string all;
      for (std::size_t i = 0; i < lines; ++i) all += line;
      p.send(all + "c1 OK done\r\n");
      p.wait_closed(2000);
    });
    auto go = [](std::uint16_t port, std::size_t budget) -> asio::awaitable<Outcome> {
      Conn c = co_await fake::plain_conn(port);
      c.set_command_budget(budget);
      Outcome out;
      out.result = co_await c.run(Cmd("NOOP"));
      out.closed = c.closed();
      co_return out;
    };
    auto r = fake::run(go(srv.port(), c.budget));
    if (c.fits) {
      EXPECT_EQ(done(r.result).responses.size(), lines);
    } else {
      EXPECT_EQ(failed(std::move(r.result)), MailError(Code::TooLarge));
      EXPECT_TRUE(r.closed);
    }
  }
}

// Each read has its own deadline; the command as a whole must also keep moving: a window in which fewer than
// the least bytes arrived and no line came ends it with timeout (a dripped literal), while a large literal
// that arrives steadily over several windows completes. Lines are progress: a server that reports its
// progress line by line is waited for up to the command's bound, which fits the command (a search may take
// longer than a fetch), and a server that never finishes fails at that bound with a detail that says so.
TEST(ImapConnLoop, ACommandMustKeepMovingAndEndWithinItsBound) {
  imap::Timeouts limits;
  limits.io = 2s;
  limits.progress.window = 300ms;
  limits.progress.min_bytes = 200;
  limits.command = 1s;
  limits.scan = 2500ms;
  std::string big;
  for (int i = 0; i < 400000; ++i) big += static_cast<char>('a' + i % 26);
  using Script = std::function<void(fake::Peer&)>;
  // Progress lines for `lines` x 60 ms, then the completion (none: for ever).
  auto reporting = [](int lines) -> Script {
    return [lines](fake::Peer& p) {
      p.line();
      for (int i = 0; lines < 0 || i < lines; ++i) {
        if (p.wait_closed(60)) return;
        p.send("* OK Searched " + std::to_string(i % 100) + "% of the mailbox\r\n");
      }
      p.send("* SEARCH 7\r\nc1 OK done\r\n");
      p.wait_closed(2000);
    };
  };
  struct Case {
    const char* name;
    const char* command;
    Script script;
    std::optional<MailError> error;  // none: completes
    bool after_body = false;         // a fetch of a 100 KB body goes first
  } cases[] = {
      {"dripped literal", "UID FETCH 1 BODY[]",
       [](fake::Peer& p) {
         p.line();
         p.send("* 1 FETCH (UID 1 BODY[] {100000}\r\n");
         while (!p.wait_closed(40)) p.send("x");
       },
       MailError(Code::Timeout)},
      {"steady literal", "UID FETCH 1 BODY[]",
       [&big](fake::Peer& p) {
         p.line();
         p.send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(big.size()) + "}\r\n");
         for (std::size_t off = 0; off < big.size(); off += 4000) {
           p.send(std::string_view(big).substr(off, 4000));
           std::this_thread::sleep_for(10ms);
         }
         p.send(")\r\nc1 OK done\r\n");
         p.wait_closed(2000);
       },
       std::nullopt},
      {"search reporting its progress", "UID SEARCH BODY x", reporting(25), std::nullopt},
      {"search that never ends", "UID SEARCH BODY x", reporting(-1),
       MailError(Code::Timeout, "no complete answer within 3 s")},
      {"fetch that never ends", "UID FETCH 1 BODY[]", reporting(-1),
       MailError(Code::Timeout, "no complete answer within 1 s")},
      // What the connection moved before a command earns that command no time.
      {"fetch that never ends after 100 KB moved", "UID FETCH 2 BODY[]",
       [](fake::Peer& p) {
         p.line();
         p.send("* 1 FETCH (UID 1 BODY[] {102400}\r\n" + std::string(102400, 'x') + ")\r\nc1 OK done\r\n");
         p.line();
         for (int i = 0; !p.wait_closed(60); ++i) p.send("* OK still working " + std::to_string(i) + "\r\n");
       },
       MailError(Code::Timeout, "no complete answer within 1 s"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Server srv(c.script);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Cmd> cmds;
    if (c.after_body) cmds.emplace_back("UID FETCH 1 BODY[]");
    cmds.emplace_back(c.command);
    auto r = fake::run(run_on(srv.port(), std::move(cmds), limits));
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!c.error) {
      const Done& d = done(r.result);
      ASSERT_FALSE(d.responses.empty());
      EXPECT_GT(took, 900ms);  // it did span several windows
      if (auto f = imap::fetched(d.responses.back()); f && f->body) {
        EXPECT_TRUE(*f->body == big);
      }
    } else {
      EXPECT_EQ(failed(std::move(r.result)), *c.error);
      EXPECT_TRUE(r.busy);
    }
  }
}

TEST(ImapConnLoop, SilentServerTimesOutWithoutDetail) {
  fake::Server srv([](fake::Peer& p) {
    p.line();
    p.wait_closed(3000);
  });
  imap::Timeouts quick;
  quick.io = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = fake::run(run_on(srv.port(), {Cmd("NOOP")}, quick));
  EXPECT_EQ(failed(std::move(r.result)), MailError(Code::Timeout));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(r.busy);
  EXPECT_FALSE(r.closed);
}

TEST(ImapConnLoop, GreetingIsJudged) {
  struct Case {
    std::string sent;
    std::optional<MailError> expected;
  } cases[] = {
      {"* OK [CAPABILITY IMAP4rev1] ready\r\n", std::nullopt},
      {"* PREAUTH [CAPABILITY IMAP4rev1] logged in\r\n", MailError(Code::Unreachable, "logged in")},
      {"* BYE too busy\r\n", MailError(Code::Unreachable, "too busy")},
      {"+ hello\r\n", MailError(Code::Unreachable, "unexpected greeting: Continue")},
      {"* 3 EXISTS\r\n",
       MailError(Code::Unreachable, "unexpected greeting: Num { n: 3, kind: \"EXISTS\", vals: [] }")},
  };
  for (const auto& c : cases) {
    fake::Server srv([&](fake::Peer& p) { p.send(c.sent); });
    auto go = [](std::uint16_t port) -> asio::awaitable<error::Result<void>> {
      Conn conn = co_await fake::plain_conn(port);
      co_return co_await conn.greeting();
    };
    auto r = fake::run(go(srv.port()));
    if (!c.expected) {
      EXPECT_TRUE(r.ok()) << c.sent;
    } else {
      ASSERT_FALSE(r.ok()) << c.sent;
      EXPECT_EQ(r.error(), *c.expected);
    }
  }
  // A huge unexpected greeting gives a short detail.
  fake::Server srv([](fake::Peer& p) { p.send("* LIST (" + std::string(100000, 'x') + ")\r\n"); });
  auto go = [](std::uint16_t port) -> asio::awaitable<error::Result<void>> {
    Conn conn = co_await fake::plain_conn(port);
    co_return co_await conn.greeting();
  };
  auto r = fake::run(go(srv.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail->rfind("unexpected greeting: Data", 0), 0u);
  EXPECT_LT(r.error().detail->size(), 400u);
}

TEST(ImapConnLoop, ExistsAndExpungeFollowTheSelectedMailbox) {
  fake::Server srv([](fake::Peer& p) {
    fake::serve(p, [](const std::string& tag, const std::string& cmd) -> std::string {
      if (cmd.rfind("SELECT", 0) == 0)
        return "* 1 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n" + tag + " OK [READ-WRITE] ok\r\n";
      return "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n" + tag + " OK done\r\n";
    });
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<std::uint32_t> {
    Conn c = co_await fake::plain_conn(port);
    // Nothing selected: ignored.
    EXPECT_TRUE((co_await c.noop()).ok());
    auto sel = co_await c.select("INBOX");
    EXPECT_TRUE(sel.ok());
    EXPECT_EQ(sel->exists, 1u);
    EXPECT_EQ(sel->uidvalidity, 9u);
    EXPECT_EQ(sel->uidnext, 0u);  // no UIDNEXT sent
    EXPECT_TRUE((co_await c.noop()).ok());
    co_return c.selected()->exists;  // two EXPUNGEs, never below 0
  };
  EXPECT_EQ(fake::run(go(srv.port())), 0u);
}

// A part asked for by its first N bytes may be answered with at most N: a longer literal is refused when it
// is announced (none of it is read) and the connection is closed; so is a literal for a body item the command
// did not ask for. Whole items and answers within the length pass.
TEST(ImapConnLoop, APartialFetchAcceptsAtMostWhatItAskedFor) {
  struct Case {
    const char* command;
    std::string answer;  // the FETCH line up to and including the literal's announcement
    std::size_t bytes;   // the literal's bytes that follow
    bool refused;
  } cases[] = {
      {"UID FETCH 1 (UID BODY.PEEK[2]<0.128>)", "* 1 FETCH (UID 1 BODY[2]<0> {266000000}\r\n", 4096, true},
      {"UID FETCH 1 (UID BODY.PEEK[2]<0.128>)", "* 1 FETCH (UID 1 BODY[2]<0> {128}\r\n", 128, false},
      {"UID FETCH 1 (UID BODY.PEEK[2]<0.128>)", "* 1 FETCH (UID 1 BODY[2] {4096}\r\n", 4096, true},
      {"UID FETCH 1 (UID BODY.PEEK[2]<0.128>)", "* 1 FETCH (UID 1 BODY[3]<0> {129}\r\n", 129, true},
      {"UID FETCH 1 (UID BODY.PEEK[1.MIME] BODY.PEEK[2]<4000.129>)",
       "* 1 FETCH (UID 1 BODY[1.MIME] {4096}\r\n", 4096, false},
      {"UID FETCH 1 (UID BODY.PEEK[2])", "* 1 FETCH (UID 1 BODY[2] {4096}\r\n", 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake::Server srv([&](fake::Peer& p) {
      p.line();
      p.send(c.answer);
      p.send(std::string(c.bytes, 'x'));
      p.send(")\r\nc1 OK done\r\n");
      p.wait_closed(2000);
    });
    auto r = fake::run(run_on(srv.port(), {Cmd(c.command)}));
    if (c.refused) {
      EXPECT_EQ(failed(std::move(r.result)).code, Code::TooLarge);
      EXPECT_TRUE(r.closed);
    } else {
      EXPECT_EQ(done(r.result).responses.size(), 1u);
      EXPECT_FALSE(r.busy);
    }
  }
}

// A command sent ahead returns once it is on the wire; the connection's next command goes after it and reads
// on past its answer, which goes to its own handler with the untagged responses before it. Several may wait;
// a refusal is handed on as such; FETCH records of a UID one of them named are its own wherever they fall
// (a server may run them side by side); when the connection is lost first, the handler never hears.
TEST(ImapConnLoop, ACommandSentAheadIsAnsweredWithTheNextCommand) {
  fake::Server srv([](fake::Peer& p) {
    EXPECT_EQ(p.line(), "c1 UID STORE 7 +FLAGS.SILENT (\\Seen)\r\n");
    // No answer until the next command has come: the sender did not wait for one.
    EXPECT_EQ(p.line(), "c2 NOOP\r\n");
    p.send("* 3 FETCH (FLAGS (\\Seen))\r\nc1 OK stored\r\n* 4 EXISTS\r\nc2 OK done\r\n");
    EXPECT_EQ(p.line(), "c3 UID STORE 8 +FLAGS.SILENT (\\Seen)\r\n");
    EXPECT_EQ(p.line(), "c4 UID STORE 9 +FLAGS.SILENT (\\Seen)\r\n");
    EXPECT_EQ(p.line(), "c5 UID FETCH 9 (FLAGS)\r\n");
    p.send("c3 NO [CANNOT] read-only\r\nc4 OK\r\n* 2 FETCH (UID 9 FLAGS ())\r\nc5 OK\r\n");
    EXPECT_EQ(p.line(), "c6 UID FETCH 11 (UID)\r\n");
    EXPECT_EQ(p.line(), "c7 UID FETCH 12 (UID)\r\n");
    EXPECT_EQ(p.line(), "c8 NOOP\r\n");
    p.send("* 5 FETCH (UID 12)\r\n* 4 FETCH (UID 11)\r\n* 3 EXISTS\r\nc6 OK\r\nc7 OK\r\nc8 OK\r\n");
    EXPECT_EQ(p.line(), "c9 UID STORE 10 +FLAGS.SILENT (\\Seen)\r\n");
    EXPECT_EQ(p.line(), "c10 NOOP\r\n");
    p.close();
  });
  auto go = [](std::uint16_t port) -> asio::awaitable<bool> {
    Conn c = co_await fake::plain_conn(port);
    std::vector<std::pair<int, std::variant<Done, Failure>>> heard;
    auto to = [&heard](int n) {
      return [&heard, n](std::variant<Done, Failure> r) { heard.emplace_back(n, r); };
    };
    EXPECT_TRUE((co_await c.send(Cmd("UID STORE 7 +FLAGS.SILENT (\\Seen)"), to(1))).ok());
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(c.unanswered(), 1u);
    const Done noop = done(co_await c.run(Cmd("NOOP")));
    EXPECT_EQ(noop.responses.size(), 1u);  // the EXISTS after the store's answer; the FETCH went with it
    EXPECT_EQ(c.unanswered(), 0u);
    EXPECT_EQ(heard.size(), 1u);
    if (heard.size() == 1) {
      const Done& stored = done(heard[0].second);
      EXPECT_EQ(stored.text, "stored");
      EXPECT_EQ(stored.responses.size(), 1u);
    }

    EXPECT_TRUE((co_await c.send(Cmd("UID STORE 8 +FLAGS.SILENT (\\Seen)"), to(2))).ok());
    EXPECT_TRUE((co_await c.send(Cmd("UID STORE 9 +FLAGS.SILENT (\\Seen)"), to(3))).ok());
    auto fetched = co_await c.fetch("9", "(FLAGS)", true);
    EXPECT_TRUE(fetched && fetched->size() == 1 && fetched->at(0).uid == 9);
    EXPECT_EQ(heard.size(), 3u);
    if (heard.size() == 3) {
      EXPECT_EQ(heard[1].first, 2);
      EXPECT_EQ(failed(heard[1].second), MailError(Code::Unknown, "[CANNOT] read-only"));
      EXPECT_EQ(heard[2].first, 3);
      done(heard[2].second);
    }

    EXPECT_TRUE((co_await c.send(Cmd("UID FETCH 11 (UID)"), to(11), 11)).ok());
    EXPECT_TRUE((co_await c.send(Cmd("UID FETCH 12 (UID)"), to(12), 12)).ok());
    done(co_await c.run(Cmd("NOOP")));
    EXPECT_EQ(heard.size(), 5u);
    for (std::size_t i = 3; i < heard.size(); ++i) {
      const Done& d = done(heard[i].second);
      std::vector<std::uint32_t> uids;
      for (const auto& r : d.responses)
        if (auto f = imap::fetched(r)) uids.push_back(f->uid);
      EXPECT_EQ(uids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(heard[i].first)});
    }

    EXPECT_TRUE((co_await c.send(Cmd("UID STORE 10 +FLAGS.SILENT (\\Seen)"), to(4))).ok());
    failed(co_await c.run(Cmd("NOOP")));
    EXPECT_EQ(heard.size(), 5u);
    EXPECT_TRUE(c.busy() || c.closed());
    co_return true;
  };
  EXPECT_TRUE(fake::run(go(srv.port())));
}
