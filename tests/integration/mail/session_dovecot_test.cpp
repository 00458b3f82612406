// The account's connections against a real server: operations at once share one login, a closed session
// logs in again, and the password is only read for a new connection; an operation that holds the connection
// for long holds up no other, and a cancelled one frees it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mail/cancel.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"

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

// An operation that holds the account's connection as a command the server never finishes would: another
// operation of the account waits its patience, then answers on a second connection; cancelling the stalled
// one frees the first connection at once.
TEST(MailSessionDovecot, AStalledOperationHoldsUpNoOtherAndACancelFreesItsConnection) {
  using namespace std::chrono_literals;
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, imap, imap.user, imap.pass);
  const auto patience = mail::patience();
  mail::set_patience(200ms);
  net::Event never;
  auto stalled = [](std::string id, net::Event& never) -> asio::awaitable<error::Result<int>> {
    auto held = co_await mail::session(id);
    if (!held) co_return held.error();
    co_await never.wait();
    co_return 1;
  };
  const std::string op = peers::unique_name("stall");
  auto a = mailtest::start(mail::cancellable(op, stalled(id, never)));
  while (!mail::slot(id)->lock.locked()) std::this_thread::sleep_for(5ms);

  const auto t0 = std::chrono::steady_clock::now();
  auto listed = mailtest::run(mail::folders(id));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(mail::slot(id)->lock.locked());

  EXPECT_TRUE(mail::cancel(op));
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error(), error::MailError(error::Code::Unknown, "cancelled"));
  EXPECT_FALSE(mail::slot(id)->lock.locked());
  EXPECT_TRUE(mailtest::run(mail::folders(id)));
  mailtest::run(mail::close(id));
  EXPECT_FALSE(mail::slot(id)->conn);
  EXPECT_FALSE(mail::slot(id)->spare);
  mail::set_patience(patience);
}
