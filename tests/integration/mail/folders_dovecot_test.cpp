// Folder lists against real servers: special-use roles and unseen counts from the extended LIST (full
// profile) and from LIST plus one STATUS per folder (reduced profile), the folder cache and special folders.
#include <gtest/gtest.h>

#include "mail/mail.h"
#include "mail_session_support.h"
#include "peers.h"
#include "store/cache.h"

using model::SpecialUse;

namespace {

struct Seen {
  std::string path;
  std::optional<SpecialUse> role;
  std::uint32_t unseen;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<model::Folder>& list) {
  std::vector<Seen> out;
  for (const auto& f : list) out.push_back({f.path, f.special_use, f.unseen});
  return out;
}

// A fresh account on the rig's servers, so that its folder list is known.
std::string fresh_user(const std::string& password) {
  return peers::add_rig_user(peers::unique_name("mf"), password);
}

}  // namespace

TEST(MailFoldersDovecot, ExtendedListGivesRolesAndCounts) {
  QM_PEER_OR_SKIP(rig, peers::find_rig_imap());
  const std::string pass = "pw-" + peers::unique_name("p");
  const std::string user = fresh_user(pass);
  {
    auto admin = peers::ImapClient::login(rig, user, pass);
    admin.append("INBOX", peers::message("one"));
    admin.append("INBOX", peers::message("two"));
    admin.append("INBOX", peers::message("read"), "\\Seen");
    admin.create("Work");
    admin.create("Work/Deep");
    admin.append("Work/Deep", peers::message("deep"));
    admin.logout();
  }
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, rig, user, pass);

  // Never listed: the cached list is empty and no server is asked.
  auto cached = mailtest::run(mail::list_folders(id, true));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->empty());

  auto list = mailtest::run(mail::list_folders(id, std::nullopt));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(seen(*list), (std::vector<Seen>{{"INBOX", SpecialUse::Inbox, 2},
                                            {"Drafts", SpecialUse::Drafts, 0},
                                            {"Sent", SpecialUse::Sent, 0},
                                            {"Archive", SpecialUse::Archive, 0},
                                            {"Junk", SpecialUse::Junk, 0},
                                            {"Trash", SpecialUse::Trash, 0},
                                            {"Work", std::nullopt, 0},
                                            {"Work/Deep", std::nullopt, 1}}));
  EXPECT_EQ(list->back().name, "Deep");
  EXPECT_EQ(list->back().delimiter, "/");
  EXPECT_EQ(cache::load_folders(id), *list);
  cached = mailtest::run(mail::list_folders(id, true));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *list);

  auto archive = mailtest::run(mail::special_folder(id, SpecialUse::Archive));
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, "Archive");
  mailtest::run(mail::close(id));
}

TEST(MailFoldersDovecot, ReducedServerGetsListAndStatus) {
  QM_PEER_OR_SKIP(reduced, peers::find_imap_reduced());
  const std::string pass = "pw-" + peers::unique_name("p");
  const std::string user = fresh_user(pass);
  {
    auto admin = peers::ImapClient::login(reduced, user, pass);
    ASSERT_FALSE(admin.has("LIST-STATUS"));
    admin.create("Caf&AOk-");
    admin.append("Caf&AOk-", peers::message("café"));
    admin.append("INBOX", peers::message("one"));
    admin.create("Spam");
    admin.logout();
  }
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, reduced, user, pass);

  // No role cached yet: special_folder lists the folders first.
  auto junk = mailtest::run(mail::special_folder(id, SpecialUse::Junk));
  ASSERT_TRUE(junk) << junk.error().text();
  EXPECT_EQ(*junk, "Junk");
  auto list = cache::load_folders(id);
  ASSERT_GE(list.size(), 8u);
  EXPECT_EQ(list[0].path, "INBOX");
  EXPECT_EQ(list[0].unseen, 1u);
  EXPECT_EQ(list[0].delimiter, ".");
  auto cafe = std::find_if(list.begin(), list.end(), [](const model::Folder& f) { return f.path == "Café"; });
  ASSERT_NE(cafe, list.end());
  EXPECT_EQ(cafe->unseen, 1u);
  EXPECT_EQ(cafe->special_use, std::nullopt);
  auto spam = std::find_if(list.begin(), list.end(), [](const model::Folder& f) { return f.path == "Spam"; });
  ASSERT_NE(spam, list.end());
  EXPECT_EQ(spam->special_use, std::nullopt);  // Junk has the role already
  mailtest::run(mail::close(id));
}
