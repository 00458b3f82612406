// The account's one connection against a real server: operations at once share one login, a closed session
// logs in again, and the password is only read for a new connection; operations reach the server in the order
// they were made, also behind a slow command; reads called off on a slow link cost no new login, and a read
// marks its message read only once it was shown.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "mail/bulk.h"
#include "mail/cancel.h"
#include "mail/flags.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/read.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"
#include "store/cache.h"

using namespace std::chrono_literals;

namespace {

// An account of the server's first login whose connections go through `proxy`.
std::string account_through(const peers::ImapServer& imap, const tests::DelayProxy& proxy) {
  peers::ImapServer via = imap;
  via.tls_port = proxy.port();
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, via, imap.user, imap.pass);
  return id;
}

// The flags of one message as another client sees them, lower-cased ("\\seen \\flagged").
std::string flags_of(const peers::ImapServer& imap, const std::string& mailbox, std::uint32_t uid) {
  auto admin = peers::ImapClient::login(imap);
  admin.select(mailbox);
  auto r = admin.check("UID FETCH " + std::to_string(uid) + " (FLAGS)");
  admin.logout();
  std::string out;
  for (const auto& u : r.untagged)
    if (u.find("FETCH") != std::string::npos) out += u;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

TEST(MailSessionDovecot, OperationsAtOnceLogInOnce) {
  // An account of its own: tests running beside this one create and delete mailboxes of the shared accounts,
  // and the two folder lists below must see the same mailboxes however far apart they run.
  QM_PEER_OR_SKIP(rig, peers::find_imap());
  if (!rig.rig) GTEST_SKIP() << "needs a fresh account of the rig's Dovecot; QM_IMAP_* name another server";
  const std::string pass = "pw-" + peers::unique_name("p");
  const std::string user = peers::add_rig_user(peers::unique_name("ms"), pass);
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, rig, user, pass);
  auto& pw = mailtest::passwords();
  const int before = pw.reads;

  auto a = mailtest::start(mail::folders(id));
  auto b = mailtest::start(mail::sync_folder(id, "INBOX"));
  auto c = mailtest::start(mail::folders(id));
  auto ra = a.get();
  auto rb = b.get();
  auto rc = c.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(pw.reads - before, 1);
  EXPECT_EQ(*ra, *rc);

  // Closing logs out; the next operation logs in afresh.
  mailtest::run(mail::close_all());
  EXPECT_FALSE(mail::slot(id)->conn);
  auto again = mailtest::run(mail::folders(id));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(pw.reads - before, 2);

  // Without a password a live connection keeps working; a new one cannot be made.
  {
    std::lock_guard lock(pw.mutex);
    pw.by_account.erase(id);
  }
  EXPECT_TRUE(mailtest::run(mail::folders(id)));
  mailtest::run(mail::close(id));
  auto refused = mailtest::run(mail::folders(id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::MailError(error::Code::Auth));
  EXPECT_FALSE(mail::slot(id)->conn);
}

TEST(MailSessionDovecot, WrongPasswordIsAuth) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, imap, imap.user, imap.pass + "-wrong");
  auto r = mailtest::run(mail::session(id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Auth);
  EXPECT_FALSE(mail::slot(id)->conn);
  mailtest::add_account(id, imap, imap.user, imap.pass);
  auto ok = mailtest::run(mail::session(id));
  EXPECT_TRUE(ok);
}

// Changes of one message made one after another while the server holds the first of them: the server ends
// in the state the user left it in (the changes never overtake each other on a second connection). On Dovecot
// and on imap4d.
void changes_in_order(const peers::ImapServer& imap) {
  peers::TempMailbox box(imap, "order");
  auto admin = peers::ImapClient::login(imap);
  const std::uint32_t uid = admin.append(box.name(), peers::message("order"));
  admin.logout();
  ASSERT_NE(uid, 0u);
  tests::DelayProxy proxy("127.0.0.1", imap.tls_port, 0ms);
  const std::string id = account_through(imap, proxy);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));

  const model::MessageRef ref{id, box.name(), uid};
  proxy.hold_next(3000ms);
  std::vector<std::future<error::Result<void>>> changes;
  const std::pair<const char*, bool> steps[] = {
      {"\\Flagged", true}, {"\\Flagged", false}, {"\\Seen", true}, {"\\Seen", false}};
  for (const auto& [flag, value] : steps) {
    changes.push_back(mailtest::start(mail::set_flag({ref}, flag, value)));
    std::this_thread::sleep_for(200ms);  // the user's next click
  }
  for (auto& c : changes) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  mailtest::run(mail::close(id));  // some servers show a session's changes to others once it is gone
  const std::string flags = flags_of(imap, box.name(), uid);
  EXPECT_EQ(flags.find("\\flagged"), std::string::npos) << flags;
  EXPECT_EQ(flags.find("\\seen"), std::string::npos) << flags;
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST(MailSessionDovecot, ChangesOfOneMessageReachTheServerInTheUsersOrder) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  changes_in_order(imap);
}

TEST(MailSessionImap4d, ChangesOfOneMessageReachTheServerInTheUsersOrder) {
  QM_PEER_OR_SKIP(imap, peers::find_imap4d());
  changes_in_order(imap);
}

// A list refresh held up by the server and a flag change made meanwhile: the cache keeps the change (the
// refresh saved what it found before the change came to the server).
TEST(MailSessionDovecot, AListRefreshNeverSavesOverALaterFlagChange) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  peers::TempMailbox box(imap, "cache");
  auto admin = peers::ImapClient::login(imap);
  const std::uint32_t uid = admin.append(box.name(), peers::message("cached"));
  admin.logout();
  tests::DelayProxy proxy("127.0.0.1", imap.tls_port, 0ms);
  const std::string id = account_through(imap, proxy);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));

  proxy.hold_next(3000ms);
  auto refresh = mailtest::start(mail::sync_folder(id, box.name()));
  std::this_thread::sleep_for(200ms);  // the user marks the message read while the list loads
  auto marked = mailtest::start(mail::set_flag({{id, box.name(), uid}}, "\\Seen", true));
  auto r = refresh.get();
  ASSERT_TRUE(r) << r.error().text();
  auto m = marked.get();
  ASSERT_TRUE(m) << m.error().text();
  auto cached = cache::find(id, box.name(), uid);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->seen);
  mailtest::run(mail::close(id));
}

// Twelve reads called off one after another on a slow link: each runs its command to the answer on the
// account's one connection, so at most one new login follows, and never two connections at once.
TEST(MailSessionDovecot, ReadsCalledOffOnASlowLinkCostNoNewLogins) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  peers::TempMailbox box(imap, "calledoff");
  std::vector<std::uint32_t> uids;
  {
    auto admin = peers::ImapClient::login(imap);
    for (int i = 0; i < 13; ++i)
      uids.push_back(admin.append(box.name(), peers::message("read " + std::to_string(i))));
    admin.logout();
  }
  tests::DelayProxy proxy("127.0.0.1", imap.tls_port, 150ms);  // 300 ms a round trip
  const std::string id = account_through(imap, proxy);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));
  const int logins = proxy.accepted();

  std::vector<std::future<error::Result<model::MessageDetail>>> reads;
  for (int i = 0; i < 12; ++i) {
    const std::string op = peers::unique_name("read");
    reads.push_back(mailtest::start(mail::cancellable(op, mail::get_message({id, box.name(), uids[i]}))));
    std::this_thread::sleep_for(100ms);  // the user moves on before the answer came
    mail::cancel(op);
  }
  for (auto& r : reads) {
    auto got = r.get();
    if (!got) {
      EXPECT_EQ(got.error(), error::MailError(error::Code::Unknown, "cancelled"));
    }
  }
  auto last = mailtest::run(mail::get_message({id, box.name(), uids[12]}));
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_LE(proxy.accepted() - logins, 1);
  EXPECT_EQ(proxy.most_at_once(), 1);
  mailtest::run(mail::close(id));
}

// A message that arrived while the account's connection has its folder open is marked read on the server once
// it was shown; a read called off while its content was on the way leaves its message unread.
TEST(MailSessionDovecot, AReadMarksItsMessageReadOnlyOnceShown) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  peers::TempMailbox box(imap, "seen");
  auto admin = peers::ImapClient::login(imap);
  admin.append(box.name(), peers::message("there before"));
  tests::DelayProxy proxy("127.0.0.1", imap.tls_port, 100ms);
  const std::string id = account_through(imap, proxy);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));  // the folder is open on the connection

  const std::uint32_t arrived = admin.append(box.name(), peers::message("arrived"));
  auto read = mailtest::run(mail::get_message({id, box.name(), arrived}));
  ASSERT_TRUE(read) << read.error().text();
  mailtest::settle(id);
  EXPECT_NE(flags_of(imap, box.name(), arrived).find("\\seen"), std::string::npos);

  const std::uint32_t left = admin.append(box.name(), peers::message("called off"));
  admin.logout();
  const std::string op = peers::unique_name("read");
  auto calling_off = mailtest::start(mail::cancellable(op, mail::get_message({id, box.name(), left})));
  std::this_thread::sleep_for(150ms);  // its FETCH is on the way
  mail::cancel(op);
  auto r = calling_off.get();
  // The account's next operation runs once the called-off one has let the connection go.
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));
  if (!r) {
    EXPECT_EQ(r.error(), error::MailError(error::Code::Unknown, "cancelled"));
    EXPECT_EQ(flags_of(imap, box.name(), left).find("\\seen"), std::string::npos);
  }
  mailtest::run(mail::close(id));
}

// Changes the user makes right after opening an unread message, while its contents are still on the way: the
// open marks the message read before them, so the server and the cache end in the user's last state. On
// Dovecot and on imap4d.
void changes_after_an_open(const peers::ImapServer& imap) {
  peers::TempMailbox box(imap, "openorder");
  auto admin = peers::ImapClient::login(imap);
  const std::uint32_t uid = admin.append(box.name(), peers::message("unread"));
  admin.logout();
  tests::DelayProxy proxy("127.0.0.1", imap.tls_port, 50ms);
  const std::string id = account_through(imap, proxy);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));  // listed unread, its folder open

  const model::MessageRef ref{id, box.name(), uid};
  proxy.hold_next(2000ms);  // the open's FETCH
  auto open = mailtest::start(mail::get_message(ref));
  std::this_thread::sleep_for(150ms);  // the user's next clicks, before the message shows
  std::vector<std::future<error::Result<void>>> changes;
  const std::pair<const char*, bool> steps[] = {
      {"\\Seen", false}, {"\\Flagged", true}, {"\\Flagged", false}, {"\\Flagged", true}};
  for (const auto& [flag, value] : steps) {
    changes.push_back(mailtest::start(mail::set_flag({ref}, flag, value)));
    std::this_thread::sleep_for(150ms);
  }
  auto shown = open.get();
  ASSERT_TRUE(shown) << shown.error().text();
  for (auto& c : changes) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  auto cached = cache::find(id, box.name(), uid);
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->seen);
  EXPECT_TRUE(cached->flagged);
  mailtest::run(mail::close(id));
  const std::string flags = flags_of(imap, box.name(), uid);
  EXPECT_EQ(flags.find("\\seen"), std::string::npos) << flags;
  EXPECT_NE(flags.find("\\flagged"), std::string::npos) << flags;
}

TEST(MailSessionDovecot, ChangesRightAfterAnOpenLandAfterItsSeen) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  changes_after_an_open(imap);
}

TEST(MailSessionImap4d, ChangesRightAfterAnOpenLandAfterItsSeen) {
  QM_PEER_OR_SKIP(imap, peers::find_imap4d());
  changes_after_an_open(imap);
}

// A conversation opened at once on a slow link, one of its reads called off while it waits: the reads waiting
// for the connection may have their FETCHes sent together, and each still shows its own message, every one
// shown is marked read, and the connection goes on without a new login. On Dovecot and on imap4d.
void reads_waiting_together(const peers::ImapServer& imap) {
  peers::TempMailbox box(imap, "together");
  std::vector<std::uint32_t> uids;
  {
    auto admin = peers::ImapClient::login(imap);
    for (int i = 0; i < 5; ++i)
      uids.push_back(admin.append(box.name(), peers::message("part " + std::to_string(i))));
    admin.logout();
  }
  tests::DelayProxy proxy("127.0.0.1", imap.tls_port, 50ms);
  const std::string id = account_through(imap, proxy);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));  // listed: their structures are known
  const int logins = proxy.accepted();

  const std::string op = peers::unique_name("read");
  std::vector<std::future<error::Result<model::MessageDetail>>> reads;
  for (int i = 0; i < 5; ++i) {
    auto reading = mail::get_message({id, box.name(), uids[static_cast<std::size_t>(i)]});
    reads.push_back(mailtest::start(mail::cancellable(i == 2 ? op : "", std::move(reading))));
  }
  mail::cancel(op);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto got = reads[static_cast<std::size_t>(i)].get();
    if (i == 2 && !got) {
      EXPECT_EQ(got.error(), error::MailError(error::Code::Unknown, "cancelled"));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->subject, "part " + std::to_string(i));
    EXPECT_EQ(got->uid, uids[static_cast<std::size_t>(i)]);
  }
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));
  EXPECT_EQ(proxy.accepted(), logins);
  mailtest::run(mail::close(id));  // some servers show a session's changes to others once it is gone
  for (int i : {0, 1, 3, 4})
    EXPECT_NE(flags_of(imap, box.name(), uids[static_cast<std::size_t>(i)]).find("\\seen"), std::string::npos)
        << i;
}

TEST(MailSessionDovecot, ReadsWaitingTogetherEachShowTheirOwnMessage) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  reads_waiting_together(imap);
}

TEST(MailSessionImap4d, ReadsWaitingTogetherEachShowTheirOwnMessage) {
  QM_PEER_OR_SKIP(imap, peers::find_imap4d());
  reads_waiting_together(imap);
}

// A called-off operation that holds the connection stops within the drain limit, and the next operation goes
// on with the same login.
TEST(MailSessionDovecot, ACalledOffOperationLetsTheConnectionGoWithinTheDrainLimit) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, imap, imap.user, imap.pass);
  const auto drain = mail::drain_limit();
  mail::set_drain_limit(200ms);
  net::Event never, holding;
  auto stalled = [](std::string id, net::Event& never,
                    net::Event& holding) -> asio::awaitable<error::Result<int>> {
    auto held = co_await mail::session(id);
    if (!held) co_return held.error();
    holding.set();
    co_await never.wait();
    co_return 1;
  };
  auto& pw = mailtest::passwords();
  const int before = pw.reads;
  const std::string op = peers::unique_name("stall");
  auto a = mailtest::start(mail::cancellable(op, stalled(id, never, holding)));
  // Called off once it holds the logged-in connection (called off during the login, it closes that one).
  while (!holding.is_set()) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(mail::cancel(op));
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error(), error::MailError(error::Code::Unknown, "cancelled"));
  auto listed = mailtest::run(mail::folders(id));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(pw.reads - before, 1);
  mailtest::run(mail::close(id));
  EXPECT_FALSE(mail::slot(id)->conn);
  mail::set_drain_limit(drain);
}

// Without UIDPLUS two deletions made at once, beside another client's \Deleted message, are the account's
// one set of held deletions: once that message is undeleted, the folder's next refresh expunges both.
TEST(MailSessionDovecot, TwoDeletionsWithoutUidplusLeaveNothingBehind) {
  QM_PEER_OR_SKIP(imap, peers::find_imap_reduced());
  peers::TempMailbox box(imap, "held");
  auto admin = peers::ImapClient::login(imap);
  const std::uint32_t a = admin.append(box.name(), peers::message("ours a"));
  const std::uint32_t b = admin.append(box.name(), peers::message("ours b"));
  const std::uint32_t theirs = admin.append(box.name(), peers::message("theirs"));
  admin.store(box.name(), std::to_string(theirs), "+FLAGS (\\Deleted)");
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, imap, imap.user, imap.pass);
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));

  model::BulkAction del;
  del.kind = model::BulkAction::Kind::Delete;
  auto first = mailtest::start(mail::apply_bulk({{id, box.name(), a}}, del));
  auto second = mailtest::start(mail::apply_bulk({{id, box.name(), b}}, del));
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(r2) << r2.error().text();
  admin.store(box.name(), std::to_string(theirs), "-FLAGS (\\Deleted)");
  ASSERT_TRUE(mailtest::run(mail::sync_folder(id, box.name())));
  EXPECT_EQ(admin.search(box.name()), std::vector<std::uint32_t>{theirs});
  admin.logout();
  mailtest::run(mail::close(id));
}
