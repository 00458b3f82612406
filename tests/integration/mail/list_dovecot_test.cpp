// Message lists against a real IMAP server while a second connection changes the mailbox: the first view,
// incremental refreshes (flags, expunges, new mail, an emptied folder, a new UIDVALIDITY), older pages, the
// cache-only answer and hidden messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "deep_mail.h"
#include "imap_behaviour.h"
#include "mail/list.h"
#include "mail/ops.h"
#include "mail/read.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"
#include "store/cache.h"
#include "store/store.h"

namespace {

std::vector<std::uint32_t> uids(const std::vector<model::MessageSummary>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& m : list) out.push_back(m.uid);
  return out;
}

std::vector<std::uint32_t> range_down(std::uint32_t hi, std::uint32_t lo) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = hi; u >= lo && u != 0; --u) out.push_back(u);
  return out;
}

const model::MessageSummary* find(const model::MessagePage& p, std::uint32_t uid) {
  for (const auto& m : p.messages)
    if (m.uid == uid) return &m;
  return nullptr;
}

class MailListDovecot : public mailtest::FolderAccountTest {
 protected:
  MailListDovecot() : FolderAccountTest("ml") {}

  void append(int n, const std::string& flags = "") {
    for (int i = 0; i < n; ++i)
      admin_->append(box(), peers::message("m" + std::to_string(++appended_)), flags);
  }
  const std::string& box() const { return box_->name(); }

  error::Result<model::MessagePage> sync() { return mailtest::run(mail::sync_folder(id_, box())); }
  error::Result<model::MessagePage> older(std::uint32_t before) {
    return mailtest::run(mail::load_older(id_, box(), before));
  }
  std::optional<cache::FolderCache> stored() { return cache::load_folder(id_, box()); }

  int appended_ = 0;
};

}  // namespace

TEST_F(MailListDovecot, FirstViewFetchesTheNewestFifty) {
  // An empty folder: nothing fetched, an empty record with highestUid 0.
  auto empty = sync();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, (model::MessagePage{box(), 0, {}, false, false}));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->highest_uid, 0u);

  // The first message has none of the headers a summary reads: the date comes from INTERNALDATE.
  admin_->append(box(), "X-Nothing: here\r\n\r\nbody\r\n", "", " 5-Mar-2024 10:20:30 +0100");
  appended_ = 1;
  // A server may ignore APPEND's date and keep the time of arrival instead: then that is the date.
  admin_->select(box());
  const auto internal = admin_->check("UID FETCH 1 (INTERNALDATE)");
  const bool date_kept =
      !internal.untagged.empty() && internal.untagged[0].find("05-Mar-2024") != std::string::npos;
  struct Case {
    int count;
    std::size_t listed;
    bool more;
  } cases[] = {{49, 49, false}, {50, 50, false}, {51, 50, true}, {120, 50, true}};
  for (const auto& c : cases) {
    append(c.count - appended_);
    cache::drop_folder(id_, box());  // no cache: the first road again
    auto p = sync();
    ASSERT_TRUE(p) << p.error().text();
    const auto n = static_cast<std::uint32_t>(c.count);
    EXPECT_EQ(p->messages.size(), c.listed) << c.count;
    EXPECT_EQ(p->total, n);
    EXPECT_EQ(p->has_more, c.more) << c.count;
    EXPECT_FALSE(p->from_cache);
    EXPECT_EQ(uids(p->messages), range_down(n, n > 50 ? n - 49 : 1)) << c.count;
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->highest_uid, n);
    EXPECT_EQ(record->messages, p->messages);
    if (c.count == 49) {
      const auto* first = find(*p, 1);
      ASSERT_TRUE(first);
      if (date_kept) {
        EXPECT_EQ(first->date, "2024-03-05T09:20:30.000Z");
      }
      EXPECT_EQ(first->subject, "");
      EXPECT_FALSE(first->from);
      const auto* second = find(*p, 2);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->subject, "m2");
    }
  }
}

TEST_F(MailListDovecot, RefreshFollowsChangesMadeElsewhere) {
  if (!peers::selected_session_sees_new_mail(server_))
    GTEST_SKIP() << "the configured server tells a session with the mailbox selected of other sessions' "
                    "changes only when it selects it again (not by NOOP)";
  append(5);
  auto first = sync();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(uids(first->messages), range_down(5, 1));
  // A cached body of the message that will be expunged.
  model::MessageDetail body;
  body.account_id = id_;
  body.folder = box();
  body.uid = 3;
  cache::save_body(body);
  ASSERT_TRUE(std::filesystem::exists(cache::body_file(id_, box(), 3)));

  admin_->store(box(), "2", "+FLAGS (\\Flagged \\Seen)");
  admin_->expunge(box(), "3");
  append(2);
  auto p = sync();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(uids(p->messages), (std::vector<std::uint32_t>{7, 6, 5, 4, 2, 1}));
  EXPECT_EQ(p->total, 6u);
  EXPECT_FALSE(p->has_more);
  const auto *two = find(*p, 2), *one = find(*p, 1), *seven = find(*p, 7);
  ASSERT_TRUE(two && one && seven);
  EXPECT_TRUE(two->flagged);
  EXPECT_TRUE(two->seen);
  EXPECT_FALSE(one->flagged);
  EXPECT_EQ(seven->subject, "m7");
  EXPECT_FALSE(std::filesystem::exists(cache::body_file(id_, box(), 3)));
  EXPECT_EQ(stored()->highest_uid, 7u);
  EXPECT_EQ(stored()->messages, p->messages);

  // Flags cleared elsewhere; nothing new.
  admin_->store(box(), "2", "-FLAGS (\\Flagged)");
  p = sync();
  ASSERT_TRUE(p);
  two = find(*p, 2);
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->flagged);
  EXPECT_EQ(p->messages.size(), 6u);

  // Everything deleted on the server: an empty page, highestUid unchanged.
  admin_->expunge(box(), "1:*");
  p = sync();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, (model::MessagePage{box(), 0, {}, false, false}));
  EXPECT_EQ(stored()->highest_uid, 7u);
  EXPECT_TRUE(stored()->messages.empty());

  // With no summary cached, the next view is a first view again.
  append(1);
  p = sync();
  ASSERT_TRUE(p);
  EXPECT_EQ(uids(p->messages), std::vector<std::uint32_t>{8});
}

TEST_F(MailListDovecot, NewUidValidityRebuildsTheCache) {
  append(3);
  auto first = sync();
  ASSERT_TRUE(first) << first.error().text();
  const auto validity = stored()->uid_validity;
  model::MessageDetail body;
  body.account_id = id_;
  body.folder = box();
  body.uid = 2;
  cache::save_body(body);

  // The same name, a new mailbox: UIDs start again at 1 under a new UIDVALIDITY. (Our connection is closed
  // first: a server may disconnect a client whose selected mailbox was deleted.)
  mailtest::run(mail::close(id_));
  admin_->delete_mailbox(box());
  admin_->create(box());
  appended_ = 0;
  append(2);
  auto p = sync();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_NE(stored()->uid_validity, validity);
  EXPECT_EQ(uids(p->messages), (std::vector<std::uint32_t>{2, 1}));
  const auto* second = find(*p, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->subject, "m2");
  EXPECT_FALSE(std::filesystem::exists(cache::body_file(id_, box(), 2)));
}

TEST_F(MailListDovecot, OlderPagesMergeBelowTheCursor) {
  append(120);
  auto p = sync();
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->messages.back().uid, 71u);

  // The reply is the page alone; the cache takes it in below its list.
  p = older(71);  // 70 UIDs below: the 50 highest
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(uids(p->messages), range_down(70, 21));
  EXPECT_TRUE(p->has_more);
  EXPECT_EQ(p->total, 120u);
  EXPECT_FALSE(p->from_cache);
  EXPECT_EQ(uids(stored()->messages), range_down(120, 21));
  EXPECT_EQ(stored()->highest_uid, 120u);

  p = older(52);  // 51 below, partly cached: each UID once in the cache
  ASSERT_TRUE(p);
  EXPECT_EQ(uids(p->messages), range_down(51, 2));
  EXPECT_TRUE(p->has_more);
  EXPECT_EQ(uids(stored()->messages), range_down(120, 2));

  p = older(51);  // exactly 50 below
  ASSERT_TRUE(p);
  EXPECT_EQ(uids(p->messages), range_down(50, 1));
  EXPECT_FALSE(p->has_more);
  EXPECT_EQ(uids(stored()->messages), range_down(120, 1));
  EXPECT_FALSE(stored()->has_more);

  for (std::uint32_t before : {1u, 0u}) {  // nothing below: no search, the cache as it is
    p = older(before);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->messages.empty());
    EXPECT_FALSE(p->has_more);
    EXPECT_EQ(p->total, 120u);
    EXPECT_EQ(stored()->messages.size(), 120u);
  }
}

// Paging back through a folder of 5,000 messages, with gaps in its UIDs, from the newest to the first, on a
// server with ESEARCH (the full Dovecot) and one without (the reduced one); a cursor that has gone is counted
// with ESEARCH or, without it, searched below.
TEST(MailListPaging, OlderPagesReachTheFirstMessage) {
  struct Server {
    std::optional<peers::ImapServer> imap;
    bool reduced;
  } servers[] = {{peers::find_rig_imap(), false}, {peers::find_imap_reduced(), true}};
  for (const auto& server : servers) {
    if (!server.imap) {
      if (peers::required()) FAIL() << "the rig's Dovecot is missing although QM_REQUIRE_PEERS is set";
      GTEST_SKIP() << "needs the rig's Dovecot (maildir seeding): source the env file of tests/peers/start";
    }
    SCOPED_TRACE(server.reduced ? "reduced" : "full");
    const auto& imap = *server.imap;
    peers::TempMailbox box(imap, "paging");
    const std::string seed = std::string(QUENLOR_FIXTURES) + "/../peers/seed " +
                             (server.reduced ? "--reduced " : "") + peers::ImapClient::quote(imap.user) +
                             " " + peers::ImapClient::quote(box.name()) + " 5000 >/dev/null";
    ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
    auto admin = peers::ImapClient::login(imap);
    admin.expunge(box.name(), "2:3,1000:1049,2001,4990");
    const auto all = admin.search(box.name());  // ascending
    admin.logout();
    ASSERT_EQ(all.size(), 5000u - 54u);

    const std::string id = peers::unique_name("acct");
    mailtest::add_account(id, imap, imap.user, imap.pass);
    auto first = mailtest::run(mail::sync_folder(id, box.name()));
    ASSERT_TRUE(first) << first.error().text();
    std::vector<std::uint32_t> shown = uids(first->messages);
    ASSERT_TRUE(first->has_more);
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 200) << "no end after 200 pages";
      auto p = mailtest::run(mail::load_older(id, box.name(), shown.back()));
      ASSERT_TRUE(p) << p.error().text();
      ASSERT_FALSE(p->messages.empty()) << "an empty page below " << shown.back();
      for (const auto& m : p->messages) shown.push_back(m.uid);
      const auto record = cache::load_folder(id, box.name());
      ASSERT_TRUE(record);
      ASSERT_LE(record->messages.size(), cache::kMaxSummaries);
      if (!p->has_more) break;
    }
    // Every UID once, newest first, down to the first message.
    EXPECT_EQ(std::vector<std::uint32_t>(shown.rbegin(), shown.rend()), all);
    // A cursor that has gone (1000 to 1049 were expunged) gives the same page as the message above the gap.
    auto gone = mailtest::run(mail::load_older(id, box.name(), 1049));
    auto kept = mailtest::run(mail::load_older(id, box.name(), 1050));
    ASSERT_TRUE(gone && kept);
    EXPECT_EQ(uids(gone->messages), uids(kept->messages));
    EXPECT_EQ(uids(gone->messages).front(), 999u);
    EXPECT_EQ(gone->messages.size(), 50u);
    // The cache holds the newest 2000 and knows that more lie below.
    const auto record = cache::load_folder(id, box.name());
    ASSERT_TRUE(record);
    EXPECT_EQ(uids(record->messages), std::vector<std::uint32_t>(shown.begin(), shown.begin() + 2000));
    EXPECT_TRUE(record->has_more);
    mailtest::run(mail::close(id));
  }
}

TEST_F(MailListDovecot, OlderPageUnderAnotherUidValidityDropsTheBodies) {
  append(60);
  // The server's UIDVALIDITY, and another one (servers may well use 1).
  std::uint32_t validity = 0;
  for (const auto& line :
       admin_->check("STATUS " + peers::ImapClient::quote(box()) + " (UIDVALIDITY)").untagged) {
    const auto at = line.find("UIDVALIDITY ");
    if (at != std::string::npos) validity = static_cast<std::uint32_t>(std::stoul(line.substr(at + 12)));
  }
  ASSERT_NE(validity, 0u);
  const std::uint32_t other = validity == 1 ? 2 : validity - 1;
  // A cache written under another UIDVALIDITY, with a body for a UID the server now uses for another message.
  cache::FolderCache record{other, 99, {}, 1, false};
  model::MessageSummary old;
  old.account_id = id_;
  old.folder = box();
  old.uid = 99;
  old.subject = "from before";
  record.messages.push_back(old);
  cache::save_folder(id_, box(), record);
  model::MessageDetail body;
  body.account_id = id_;
  body.folder = box();
  body.uid = 5;
  body.subject = "another message";
  cache::save_body(body);

  auto p = older(11);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(uids(p->messages), range_down(10, 1));
  EXPECT_FALSE(p->has_more);
  EXPECT_EQ(p->total, 60u);
  EXPECT_FALSE(std::filesystem::exists(cache::body_file(id_, box(), 5)));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->uid_validity, validity);
  EXPECT_EQ(stored()->highest_uid, 10u);
}

TEST_F(MailListDovecot, CommandRoadsAndHiddenMessages) {
  append(3);
  // Cache only, never opened: an empty page without the network.
  auto cached = mailtest::run(mail::list_messages(id_, box(), model::ListOptions{true, std::nullopt}));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (model::MessagePage{box(), 0, {}, false, true}));
  EXPECT_FALSE(stored());

  // A queued move hides its message from every page.
  const model::MessageRef leaving{id_, box(), 2};
  ops::with_state([&](ops::State& s) { s.hidden.insert(leaving); });
  auto live = mailtest::run(mail::list_messages(id_, box(), std::nullopt));
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(uids(live->messages), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(live->total, 2u);
  EXPECT_EQ(stored()->messages.size(), 3u);  // the cache keeps it

  cached = mailtest::run(mail::list_messages(id_, box(), model::ListOptions{true, std::nullopt}));
  ASSERT_TRUE(cached);
  EXPECT_EQ(uids(cached->messages), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_TRUE(cached->from_cache);

  // "before" goes to the server even with cachedOnly.
  auto page = mailtest::run(mail::list_messages(id_, box(), model::ListOptions{true, 3}));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->from_cache);
  EXPECT_EQ(uids(page->messages), (std::vector<std::uint32_t>{1}));
  ops::with_state([&](ops::State& s) { s.hidden.erase(leaving); });

  // A folder that does not exist.
  auto missing = mailtest::run(mail::list_messages(id_, box() + "-missing", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::Code::NoFolder);
}

TEST_F(MailListDovecot, DeeplyNestedMessagesKeepSenderAndSubject) {
  // Far deeper than the server and the readers follow: the list line and the reader still show the sender and
  // the subject, and the reader the readable part that lies within the limit.
  const std::uint32_t parts = admin_->append(box(), deepmail::nested_multiparts(3000, "deep-parts"));
  const std::uint32_t messages = admin_->append(box(), deepmail::nested_messages(2000, "deep-messages"));
  auto page = sync();
  ASSERT_TRUE(page) << page.error().text();
  for (std::uint32_t uid : {parts, messages}) {
    SCOPED_TRACE(uid);
    const auto* s = find(*page, uid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->subject, uid == parts ? "deep-parts" : "deep-messages");
    ASSERT_TRUE(s->from);
    EXPECT_EQ(s->from->address, "deep@example.org");
    EXPECT_EQ(s->date, "2024-03-05T09:20:30.000Z");

    auto d = mailtest::run(mail::get_message(model::MessageRef{id_, box(), uid}));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->subject, s->subject);
    ASSERT_TRUE(d->from);
    EXPECT_EQ(d->from->address, "deep@example.org");
    if (uid == messages) {
      EXPECT_EQ(d->html, "<p>The readable part</p>");
      ASSERT_EQ(d->attachments.size(), 1u);
      EXPECT_EQ(d->attachments[0].content_type, "message/rfc822");
    }
  }
}

// A profile whose cache an older version made (no stamp of the rules, values derived otherwise: another date
// for a message without one, other paperclips) shows after the update what a fresh profile shows.
TEST_F(MailListDovecot, ACacheOfAnOlderVersionShowsWhatAFreshProfileShows) {
  admin_->append(box(), "Subject: no date\r\n\r\nbody\r\n");
  admin_->append(box(),
                 "Subject: inline image\r\nDate: Tue, 3 Mar 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
                 "<p><img src=\"cid:i\"></p>\r\n--b\r\nContent-Type: image/png; name=\"a.png\"\r\n"
                 "Content-ID: <i>\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                 "iVBORw0KGgo=\r\n--b--\r\n");
  // The fresh profile: the list, the dateless message opened, the list again.
  ASSERT_TRUE(sync());
  auto opened = mailtest::run(mail::get_message(model::MessageRef{id_, box(), 1}));
  ASSERT_TRUE(opened) << opened.error().text();
  auto fresh = sync();
  ASSERT_TRUE(fresh);

  // The same files as the older version wrote them (its last flag change written, as before it ended).
  cache::flush();
  auto record = cache::read_folder(id_, box());
  ASSERT_TRUE(record);
  for (auto& m : record->messages) {
    m.has_attachments = !m.has_attachments;
    if (m.uid == 1) m.date = "2026-12-01T08:00:00.000Z";
  }
  std::filesystem::remove(cache::journal_file(id_, box()));
  ASSERT_TRUE(store::write_json(cache::folder_file(id_, box()), *record, store::Sync::None));
  auto body = store::read_json<model::MessageDetail>(cache::body_file(id_, box(), 1));
  ASSERT_TRUE(body);
  body->date = "2026-12-01T08:00:00.000Z";
  ASSERT_TRUE(store::write_json(cache::body_file(id_, box(), 1), *body, store::Sync::None));

  auto after = sync();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->messages, fresh->messages);
  auto again = mailtest::run(mail::get_message(model::MessageRef{id_, box(), 1}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *opened);
}
