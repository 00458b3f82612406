// The account's one connection against a real server: operations at once share one login, a closed session
// logs in again, and the password is only read for a new connection.
#include <gtest/gtest.h>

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
