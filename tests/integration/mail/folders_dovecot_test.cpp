// Folder lists against real servers: on the configured server (QM_IMAP_*, any server), the folders of the
// test's own below the server's prefix with their counts, the roles the server announces, and the count of
// the folder selected on the account's connection after new mail; on fresh accounts of the rig's Dovecot, the
// exact list with roles and counts from the extended LIST (full profile) and from LIST plus one STATUS per
// folder (reduced profile), the folder cache and special folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mail/folders.h"
#include "mail/list.h"
#include "mail/session.h"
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

TEST(MailFoldersDovecot, ConfiguredServerFoldersRolesAndTheSelectedFoldersCount) {
  QM_PEER_OR_SKIP(imap, peers::find_imap());
  peers::TempMailbox box(imap, "mf");
  auto admin = peers::ImapClient::login(imap);
  admin.append(box.name(), peers::message("one"));
  admin.append(box.name(), peers::message("two"));
  admin.append(box.name(), peers::message("read"), "\\Seen");
  // The roles the server announces: special-use attributes of its own LIST.
  std::map<std::string, SpecialUse> announced;
  if (admin.has("SPECIAL-USE")) {
    const std::pair<const char*, SpecialUse> attrs[] = {{"\\drafts", SpecialUse::Drafts},
                                                        {"\\sent", SpecialUse::Sent},
                                                        {"\\archive", SpecialUse::Archive},
                                                        {"\\junk", SpecialUse::Junk},
                                                        {"\\trash", SpecialUse::Trash}};
    for (const auto& line : admin.check("LIST \"\" \"*\"").untagged) {
      const auto close = line.find(')');
      if (!line.starts_with("LIST (") || close == std::string::npos) continue;
      std::string flags = line.substr(6, close - 6);
      for (auto& ch : flags) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string name = line.substr(line.find(' ', line.find(' ', close) + 1) + 1);
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      for (const auto& [attr, role] : attrs)
        if (flags.find(attr) != std::string::npos && !announced.count(name)) announced.emplace(name, role);
    }
  }
  const std::string id = peers::unique_name("acct");
  mailtest::add_account(id, imap, imap.user, imap.pass);

  auto list = mailtest::run(mail::list_folders(id, std::nullopt));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->front().path, "INBOX");
  EXPECT_EQ(list->front().special_use, SpecialUse::Inbox);
  auto mine =
      std::find_if(list->begin(), list->end(), [&](const model::Folder& f) { return f.path == box.name(); });
  ASSERT_NE(mine, list->end());
  EXPECT_EQ(mine->unseen, 2u);
  EXPECT_TRUE(mine->selectable);
  EXPECT_EQ(mine->special_use, std::nullopt);
  const std::string& delim = mine->delimiter;
  const auto cut = delim.empty() ? std::string::npos : box.name().rfind(delim);
  EXPECT_EQ(mine->name, cut == std::string::npos ? box.name() : box.name().substr(cut + delim.size()));
  for (const auto& [path, role] : announced) {
    auto f = std::find_if(list->begin(), list->end(), [&](const model::Folder& x) { return x.path == path; });
    ASSERT_NE(f, list->end()) << path;
    EXPECT_EQ(f->special_use, role) << path;
  }

  // The folder stays selected on the account's connection; new mail arrives; the next listing counts what the
  // server counts.
  auto page = mailtest::run(mail::list_messages(id, box.name(), std::nullopt));
  ASSERT_TRUE(page) << page.error().text();
  admin.append(box.name(), peers::message("three"));
  auto again = mailtest::run(mail::list_folders(id, std::nullopt));
  ASSERT_TRUE(again) << again.error().text();
  mine = std::find_if(again->begin(), again->end(),
                      [&](const model::Folder& f) { return f.path == box.name(); });
  ASSERT_NE(mine, again->end());
  EXPECT_EQ(mine->unseen, admin.search(box.name(), "UNSEEN").size());
  EXPECT_EQ(mine->unseen, 3u);
  admin.logout();
  mailtest::run(mail::close(id));
}

TEST(MailFoldersDovecot, ExtendedListGivesRolesAndCounts) {
  QM_PEER_OR_SKIP(rig, peers::find_imap());
  if (!rig.rig) GTEST_SKIP() << "needs a fresh account of the rig's Dovecot; QM_IMAP_* name another server";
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
  // The start's inbox list after it needs no SELECT of its own: the listing selected the inbox in its burst.
  // From the connection's start: the login (the greeting and its answer name the capabilities), LIST with
  // that SELECT, and the inbox's FETCH.
  auto inbox = mailtest::run(mail::sync_folder(id, "INBOX"));
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_EQ(inbox->messages.size(), 3u);
  auto commands = mailtest::run([](std::string account) -> asio::awaitable<std::uint32_t> {
    auto held = co_await mail::session(account);
    co_return held ? held->conn().tag() : 0;
  }(id));
  EXPECT_EQ(commands, 4u);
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
