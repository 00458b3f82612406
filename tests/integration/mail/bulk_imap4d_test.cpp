// Deleting and moving on a server without UIDPLUS (the rig's GNU Mailutils imap4d), where the only expunge
// there is removes every message flagged \Deleted: a message that another session flagged \Deleted survives
// delete, archive, spam and move of other messages in its folder, and even a deletion for good in the trash,
// while the program's own messages reach their target and leave the folder's list (flagged \Deleted until an
// expunge that spares everyone). Once no other message is flagged, the program's deletions are expunged at
// once, and those held back go at the folder's next refresh.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/bulk.h"
#include "mail/folders.h"
#include "mail/list.h"
#include "mail/session.h"
#include "mail_session_support.h"
#include "peers.h"

using Kind = model::BulkAction::Kind;

namespace {

// The UIDs of the messages with this Message-ID in the folder: all of them, or only those not flagged
// \Deleted. The folder is selected again first, since a session learns of other sessions' changes only then.
std::vector<std::uint32_t> find(peers::ImapClient& admin, const std::string& folder, const std::string& id,
                                bool undeleted_only = false) {
  admin.select(folder);
  return admin.search(folder, std::string(undeleted_only ? "UNDELETED " : "") + "HEADER Message-ID " +
                                  peers::ImapClient::quote(id));
}

// Another client appends a message, flags it \Deleted and logs out without expunging it.
void flag_elsewhere(const peers::ImapServer& server, const std::string& folder, const std::string& message) {
  auto other = peers::ImapClient::login(server);
  const std::uint32_t uid = other.append(folder, message);
  ASSERT_NE(uid, 0u);
  other.store(folder, std::to_string(uid), "+FLAGS (\\Deleted)");
  other.logout();
}

// Logs the account's session out: this server shows a session's flag changes to other sessions only once that
// session has written them back, at the latest when it logs out.
void end_session(const std::string& account_id) {
  mailtest::run(mail::close(account_id));
}

}  // namespace

TEST(BulkWithoutUidplus, AnotherSessionsDeletedMessageSurvives) {
  QM_PEER_OR_SKIP(server, peers::find_imap4d());
  peers::TempMailbox box(server, "keep");
  peers::TempMailbox elsewhere(server, "target");
  const std::string src = box.name();

  const std::string theirs = peers::message("flagged elsewhere");
  const std::string theirs_id = peers::message_id_of(theirs);
  flag_elsewhere(server, src, theirs);

  auto admin = peers::ImapClient::login(server);
  ASSERT_FALSE(admin.has("UIDPLUS"));
  const model::Account a = mailtest::sole_account(server);
  auto role = [&](model::SpecialUse use) {
    auto f = mailtest::run(mail::special_folder(a.id, use));
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : std::string();
  };
  const std::string trash = role(model::SpecialUse::Trash);

  struct Case {
    const char* name;
    model::BulkAction action;
    std::string target;
  } cases[] = {
      {"delete", model::BulkAction::of(Kind::Delete), trash},
      {"archive", model::BulkAction::of(Kind::Archive), role(model::SpecialUse::Archive)},
      {"spam", model::BulkAction::of(Kind::Spam), role(model::SpecialUse::Junk)},
      {"move", model::BulkAction::move(elsewhere.name()), elsewhere.name()},
  };
  std::vector<std::string> in_trash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = peers::message(std::string("mine ") + c.name);
    const std::string id = peers::message_id_of(mine);
    const std::uint32_t uid = admin.append(src, mine);
    ASSERT_NE(uid, 0u);
    auto done = mailtest::run(mail::apply_bulk({{a.id, src, uid}}, c.action));
    ASSERT_TRUE(done) << done.error().text();
    end_session(a.id);
    EXPECT_EQ(find(admin, src, theirs_id).size(), 1u);
    EXPECT_EQ(find(admin, c.target, id, true).size(), 1u);
    EXPECT_TRUE(find(admin, src, id, true).empty());
    if (c.target == trash) in_trash.push_back(id);
  }

  // The folder's list, read afresh, shows neither the deletions left for a later expunge nor the other
  // client's: a message flagged \Deleted is on its way out.
  auto page = mailtest::run(mail::sync_folder(a.id, src));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->messages.empty())
      << page->messages.size() << " listed, the first: " << page->messages[0].subject;

  // Deleting for good inside the trash spares a message flagged \Deleted there by another client.
  const std::string trash_theirs = peers::message("flagged in the trash elsewhere");
  flag_elsewhere(server, trash, trash_theirs);
  ASSERT_EQ(in_trash.size(), 1u);
  const auto gone = find(admin, trash, in_trash[0]);
  ASSERT_EQ(gone.size(), 1u);
  auto purged =
      mailtest::run(mail::apply_bulk({{a.id, trash, gone[0]}}, model::BulkAction::of(Kind::Delete)));
  ASSERT_TRUE(purged) << purged.error().text();
  end_session(a.id);
  EXPECT_EQ(find(admin, trash, peers::message_id_of(trash_theirs)).size(), 1u);
  EXPECT_TRUE(find(admin, trash, in_trash[0], true).empty());
  admin.expunge(trash, std::to_string(find(admin, trash, peers::message_id_of(trash_theirs)).at(0)));

  // With nothing else flagged \Deleted in the folder, a deletion is expunged at once.
  const auto flagged = find(admin, src, theirs_id);
  ASSERT_EQ(flagged.size(), 1u);
  admin.expunge(src, std::to_string(flagged[0]));
  const std::string last = peers::message("mine last");
  const std::uint32_t last_uid = admin.append(src, last);
  auto moved =
      mailtest::run(mail::apply_bulk({{a.id, src, last_uid}}, model::BulkAction::move(elsewhere.name())));
  ASSERT_TRUE(moved) << moved.error().text();
  end_session(a.id);
  EXPECT_TRUE(find(admin, src, peers::message_id_of(last)).empty());
  EXPECT_EQ(find(admin, elsewhere.name(), peers::message_id_of(last)).size(), 1u);

  mailtest::run(mail::close(a.id));
  admin.logout();
}

TEST(BulkWithoutUidplus, HeldDeletionsAreExpungedOnceTheOtherClientsFlagHasGone) {
  QM_PEER_OR_SKIP(server, peers::find_imap4d());
  peers::TempMailbox box(server, "held");
  const std::string src = box.name();
  const std::string theirs = peers::message("flagged elsewhere, then kept");
  const std::string theirs_id = peers::message_id_of(theirs);
  flag_elsewhere(server, src, theirs);

  auto admin = peers::ImapClient::login(server);
  const model::Account a = mailtest::sole_account(server);
  // Both arrive before the deletes: this server gives the folder a new UIDVALIDITY when messages are added,
  // and held deletions are kept only under the UIDVALIDITY they were made in.
  std::vector<std::string> mine;
  std::vector<std::uint32_t> uids;
  for (const char* name : {"mine one", "mine two"}) {
    const std::string message = peers::message(name);
    mine.push_back(peers::message_id_of(message));
    uids.push_back(admin.append(src, message));
    ASSERT_NE(uids.back(), 0u);
  }
  for (const std::uint32_t uid : uids) {
    auto done = mailtest::run(mail::apply_bulk({{a.id, src, uid}}, model::BulkAction::of(Kind::Delete)));
    ASSERT_TRUE(done) << done.error().text();
    end_session(a.id);  // the next delete, on a new connection, still knows this one is held
  }
  // Held: both still in the folder, flagged \Deleted beside the other client's message.
  for (const auto& id : mine) {
    EXPECT_EQ(find(admin, src, id).size(), 1u) << id;
    EXPECT_TRUE(find(admin, src, id, true).empty()) << id;
  }

  // A refresh while the block stands changes nothing.
  auto blocked = mailtest::run(mail::sync_folder(a.id, src));
  ASSERT_TRUE(blocked) << blocked.error().text();
  end_session(a.id);
  for (const auto& id : mine) EXPECT_EQ(find(admin, src, id).size(), 1u) << id;

  // The other client takes its flag back; the folder's next refresh expunges the held deletions and only
  // them.
  {
    auto other = peers::ImapClient::login(server);
    const auto uid = find(other, src, theirs_id);
    ASSERT_EQ(uid.size(), 1u);
    other.store(src, std::to_string(uid[0]), "-FLAGS (\\Deleted)");
    other.logout();
  }
  auto page = mailtest::run(mail::sync_folder(a.id, src));
  ASSERT_TRUE(page) << page.error().text();
  end_session(a.id);
  for (const auto& id : mine) EXPECT_TRUE(find(admin, src, id).empty()) << id;
  EXPECT_EQ(find(admin, src, theirs_id, true).size(), 1u);
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->messages[0].subject, "flagged elsewhere, then kept");

  mailtest::run(mail::close(a.id));
  admin.logout();
}
