// imap::Conn against real servers: the configured one (QM_IMAP_*: the rig's full Dovecot or any other server)
// and the rig's reduced Dovecot; implicit TLS and STARTTLS, every operation. Skipped when the rig's
// environment is not set. What a server lacks is only checked where it announced it.

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_imap.h"
#include "imap/conn.h"
#include "imap_behaviour.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using error::Code;
using imap::Cmd;
using imap::Conn;
using model::Security;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Profile {
  const char* name;
  bool configured;  // the QM_IMAP_* server; otherwise the rig's reduced Dovecot
};

const Profile kConfigured{"configured", true};
const Profile kReduced{"reduced", false};

std::string host(const Profile& p) {
  return env(p.configured ? "QM_IMAP_HOST" : "QM_RIG_IMAP_HOST");
}
std::uint16_t port_of(const char* var) {
  return static_cast<std::uint16_t>(std::stoi(env(var)));
}
std::uint16_t port(const Profile& p, Security sec) {
  if (p.configured) return port_of(sec == Security::Tls ? "QM_IMAP_TLS_PORT" : "QM_IMAP_STARTTLS_PORT");
  return port_of(sec == Security::Tls ? "QM_IMAP_REDUCED_TLS_PORT" : "QM_IMAP_REDUCED_STARTTLS_PORT");
}
// A third user where there is one: its mailboxes are this test's alone, so that folders made here never show
// up in the folder lists of other tests running at the same time. Falls back to the first user.
std::string user(const Profile& p) {
  if (!p.configured) return env("QM_RIG_USER3");
  return env("QM_IMAP_USER3").empty() ? env("QM_IMAP_USER") : env("QM_IMAP_USER3");
}
std::string pass(const Profile& p) {
  if (!p.configured) return env("QM_RIG_PASS3");
  return env("QM_IMAP_USER3").empty() ? env("QM_IMAP_PASS") : env("QM_IMAP_PASS3");
}

// A fresh folder name for this run (below the server's prefix), with a non-ASCII part so that modified UTF-7
// travels both ways.
std::string unique_folder(const Profile& p, const char* what) {
  std::random_device rd;
  return (p.configured ? env("QM_IMAP_PREFIX") : std::string()) + "qm-" + what + "-" +
         std::to_string(rd() % 1000000) + "-Entw\xc3\xbc" + "rfe";
}

error::Result<Conn> login(const Profile& p, Security sec, std::string password) {
  return fake::run(Conn::login(host(p), port(p, sec), sec, user(p), std::move(password)));
}

class ImapDovecot : public ::testing::TestWithParam<Profile> {
 protected:
  void SetUp() override {
    const bool configured = GetParam().configured;
    if (env(configured ? "QM_IMAP_HOST" : "QM_IMAP_REDUCED_TLS_PORT").empty() ||
        env(configured ? "QM_IMAP_USER" : "QM_RIG_USER3").empty()) {
      if (env("QM_REQUIRE_PEERS") == "1") FAIL() << "test peers not running although QM_REQUIRE_PEERS is set";
      GTEST_SKIP() << "test peers not running";
    }
  }
};

asio::awaitable<error::Result<void>> simple(Conn& c, std::string verb, std::string mailbox) {
  Cmd cmd(verb + " ");
  cmd.mailbox(mailbox);
  auto r = co_await c.run(std::move(cmd));
  if (auto* f = std::get_if<imap::Failure>(&r)) co_return imap::mail_error(std::move(*f));
  co_return error::Result<void>();
}

const std::string kMessage =
    "From: Alice <alice@quenlor.test>\r\nTo: bob@quenlor.test\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
    "Message-ID: <m1@quenlor.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHallo (\"Welt\") {5}\r\n";

// Appends a message to `mailbox` over `w` after 200 ms (the change an IDLE elsewhere should see).
asio::awaitable<void> append_later(Conn* w, std::string mailbox) {
  asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
  co_await t.async_wait(asio::use_awaitable);
  std::string flags;
  auto r = co_await w->append(std::move(mailbox), std::move(flags), kMessage);
  EXPECT_TRUE(r.ok());
}

// Every operation on one connection; returns true when it reached the end.
asio::awaitable<bool> operations(Conn c, Conn watcher, Profile p) {
  const std::string box = unique_folder(p, "ops"), other = unique_folder(p, "dst");
  EXPECT_TRUE((co_await simple(c, "CREATE", box)).ok());
  EXPECT_TRUE((co_await simple(c, "CREATE", other)).ok());

  // Seed over IMAP: three messages, the first one flagged \Seen.
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 3; ++i) {
    // (g++ 12 destroys the temporaries of a ?: inside a co_await expression twice: keep it outside.)
    const std::string seen = i == 0 ? "\\Seen" : "";
    auto uid = co_await c.append(box, seen, kMessage);
    EXPECT_TRUE(uid.ok()) << uid.error().text();
    if (uid.ok() && *uid) uids.push_back(**uid);  // APPENDUID (Dovecot sends it in both profiles)
  }
  if (c.has_cap("UIDPLUS")) {
    EXPECT_EQ(uids.size(), 3u);
  }

  auto sel = co_await c.select(box);
  EXPECT_TRUE(sel.ok());
  if (!sel.ok()) co_return false;
  EXPECT_EQ(sel->exists, 3u);
  EXPECT_GT(sel->uidvalidity, 0u);

  auto flags = co_await c.fetch("1:*", "(UID FLAGS)", true);
  EXPECT_EQ(flags->size(), 3u);
  if (flags->size() != 3u) co_return false;
  EXPECT_EQ(flags->front().flags.count("\\seen"), 1u);
  if (uids.size() != 3u) {
    uids.clear();
    for (const auto& f : *flags) uids.push_back(f.uid);
  }
  if (sel->uidnext != 0) {
    EXPECT_EQ(sel->uidnext, uids.back() + 1);
  }

  auto summaries = co_await c.fetch(
      std::to_string(uids[1]),
      "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT "
      "MESSAGE-ID IN-REPLY-TO REFERENCES)])",
      true);
  EXPECT_EQ(summaries->size(), 1u);
  if (summaries->size() == 1) {
    const auto& s = summaries->front();
    EXPECT_EQ(s.size, kMessage.size());
    EXPECT_TRUE(s.internaldate && s.bodystructure);
    // Servers may give the field's name in the letter case of the request.
    std::string fields = s.body.value_or("");
    for (char& ch : fields) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(fields.find("message-id: <m1@quenlor.test>"), std::string::npos) << s.body.value_or("");
  }
  auto raw = co_await c.fetch(std::to_string(uids[2]), "(UID FLAGS BODY.PEEK[])", true);
  EXPECT_EQ(raw->size(), 1u);
  if (raw->size() == 1) {
    EXPECT_EQ(raw->front().body.value_or(""), kMessage);
  }

  const std::vector<std::uint32_t> second = {uids[1]}, third = {uids[2]};
  EXPECT_TRUE((co_await c.store(second, true, "\\Flagged"s)).ok());
  Cmd search("UID SEARCH FLAGGED");
  auto found = co_await c.search(std::move(search));
  EXPECT_EQ(*found, second);
  Cmd by_id("UID SEARCH HEADER MESSAGE-ID ");
  by_id.string("<m1@quenlor.test>");
  auto all = co_await c.search(std::move(by_id));
  EXPECT_EQ(*all, uids);

  // Move the third away, delete the second: one left (the reduced profile copies and expunges).
  EXPECT_TRUE((co_await c.move_to(third, other)).ok());
  EXPECT_TRUE((co_await c.delete_uids(second)).ok());
  EXPECT_TRUE((co_await c.noop()).ok());
  EXPECT_EQ(c.selected()->exists, 1u);

  auto listed = co_await c.list();
  EXPECT_TRUE(listed.ok());
  bool saw_box = false, saw_inbox = false;
  for (const auto& l : *listed) {
    if (l.name == "INBOX") saw_inbox = true;
    if (l.name == box) {
      saw_box = true;
      EXPECT_EQ(l.unseen, c.has_cap("LIST-STATUS") ? std::optional<std::uint32_t>(0) : std::nullopt);
    }
  }
  EXPECT_TRUE(saw_box && saw_inbox);

  // A missing folder.
  auto missing = co_await c.select(unique_folder(p, "missing"));
  EXPECT_EQ(missing.error().code, Code::NoFolder);
  EXPECT_FALSE(c.selected());

  // IDLE (where announced, and where a selected session hears of other sessions' new mail at all): a message
  // appended by another connection ends the wait.
  if (c.has_cap("IDLE") && (!p.configured || peers::selected_session_sees_new_mail(*peers::find_imap()))) {
    EXPECT_TRUE((co_await c.select(box)).ok());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, append_later(&watcher, box), asio::detached);
    const auto t0 = std::chrono::steady_clock::now();
    auto changed = co_await c.idle(20s);
    EXPECT_TRUE(changed.ok() && *changed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(c.busy());
    auto quiet = co_await c.idle(300ms);
    EXPECT_TRUE(quiet.ok() && !*quiet);
  }

  // Dovecot drops a connection whose selected mailbox is deleted: leave it first.
  EXPECT_TRUE((co_await c.ensure("INBOX"s)).ok());
  for (const std::string& name : {box, other}) {
    auto gone = co_await simple(c, "DELETE", name);
    EXPECT_TRUE(gone.ok()) << gone.error().text();
  }
  co_await Conn::logout(std::move(c));
  co_await Conn::logout(std::move(watcher));
  co_return true;
}

}  // namespace

TEST_P(ImapDovecot, LogsInOverImplicitTlsAndStarttls) {
  for (Security sec : {Security::Tls, Security::Starttls}) {
    auto c = login(GetParam(), sec, pass(GetParam()));
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_TRUE(c->has_cap("IMAP4REV1"));
    if (!GetParam().configured) {
      for (const char* cap : {"MOVE", "LITERAL+", "UIDPLUS", "IDLE", "LIST-STATUS", "SPECIAL-USE"})
        EXPECT_FALSE(c->has_cap(cap)) << cap;
    }
    // Over TLS the greeting and the login's answer name the capabilities: the login is the only command.
    // With STARTTLS the plain greeting's are not trusted: STARTTLS (its tag not used again), CAPABILITY, the
    // login.
    EXPECT_EQ(c->tag(), sec == Security::Tls ? 1u : 3u);
    EXPECT_FALSE(c->busy());
  }
}

TEST_P(ImapDovecot, AWrongPasswordIsAuth) {
  auto c = login(GetParam(), Security::Tls, "not-the-password");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, Code::Auth);
}

TEST_P(ImapDovecot, EveryOperation) {
  auto go = [](Profile p) -> asio::awaitable<bool> {
    auto c = co_await Conn::login(host(p), port(p, Security::Tls), Security::Tls, user(p), pass(p));
    auto w = co_await Conn::login(host(p), port(p, Security::Starttls), Security::Starttls, user(p), pass(p));
    EXPECT_TRUE(c.ok() && w.ok());
    if (!c.ok() || !w.ok()) co_return false;
    co_return co_await operations(std::move(*c), std::move(*w), p);
  };
  EXPECT_TRUE(fake::run(go(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Profiles, ImapDovecot, ::testing::Values(kConfigured, kReduced),
                         [](const auto& info) { return std::string(info.param.name); });
