// The pure steps of message lists: order, the newest-50 set, the flags refresh, the cache-only page and what
// listed messages teach the address book.
#include <gtest/gtest.h>

#include "mail/list.h"
#include "store/accounts.h"
#include "store/contacts.h"
#include "store_scratch.h"

namespace {

model::MessageSummary summary(std::uint32_t uid, std::string subject = {}) {
  model::MessageSummary s;
  s.account_id = "acc";
  s.folder = "INBOX";
  s.uid = uid;
  s.subject = std::move(subject);
  return s;
}

std::vector<std::uint32_t> uids(const std::vector<model::MessageSummary>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& m : list) out.push_back(m.uid);
  return out;
}

imap::Fetched flags(std::uint32_t uid, std::set<std::string> f) {
  imap::Fetched x;
  x.uid = uid;
  x.flags = std::move(f);
  return x;
}

}  // namespace

TEST(MailList, NewestFirstKeepsTheFirstOfEqualUids) {
  std::vector<model::MessageSummary> list = {summary(3, "a"), summary(9), summary(3, "b"), summary(1),
                                             summary(9, "late")};
  mail::newest_first(list);
  EXPECT_EQ(uids(list), (std::vector<std::uint32_t>{9, 3, 1}));
  EXPECT_EQ(list[0].subject, "");
  EXPECT_EQ(list[1].subject, "a");
}

TEST(MailList, NewestFiftyBySequenceNumber) {
  struct Case {
    std::uint32_t exists;
    const char* set;
  } cases[] = {{1, "1:*"}, {30, "1:*"}, {49, "1:*"}, {50, "1:*"}, {51, "2:*"}, {120, "71:*"}};
  for (const auto& c : cases) EXPECT_EQ(mail::newest_set(c.exists), c.set) << c.exists;
}

TEST(MailList, RefreshSplitsChangedGoneAndNew) {
  using cache::Mark;
  const std::vector<Mark> cached{{10, true}, {8}, {5, false, true}, {4}};
  auto r = mail::refresh(
      cached,
      {flags(4, {"\\answered", "\\draft"}), flags(5, {}), flags(10, {"\\seen", "\\flagged", "$x"}),
       flags(12, {}), flags(11, {"\\seen"}), flags(8, {})},
      10);
  EXPECT_EQ(r.gone, std::vector<std::uint32_t>{});
  EXPECT_EQ(r.fresh, (std::vector<std::uint32_t>{12, 11}));  // fetch order
  // In cached order, with the server's flags; 8 is as cached, and 5's flag was cleared elsewhere.
  EXPECT_EQ(r.changed, (std::vector<Mark>{{10, true, true}, {5}, {4, false, false, true, true}}));

  // A message flagged \Deleted (a deletion not yet expunged) counts as gone, and is not new either; one the
  // server no longer has is gone.
  auto marked = mail::refresh(cached,
                              {flags(4, {"\\deleted", "\\seen"}), flags(10, {"\\seen"}),
                               flags(11, {"\\deleted"}), flags(5, {"\\flagged"})},
                              10);
  EXPECT_EQ(marked.gone, (std::vector<std::uint32_t>{8, 4}));
  EXPECT_TRUE(marked.fresh.empty());
  EXPECT_TRUE(marked.changed.empty());

  // A message hidden while flagged \Deleted and undeleted since is below the highest cached UID yet not
  // cached: it comes back as new.
  const std::vector<Mark> left{{10}, {8}, {5}};
  auto undeleted = mail::refresh(left, {flags(5, {}), flags(6, {}), flags(8, {}), flags(10, {})}, 10);
  EXPECT_EQ(undeleted.fresh, (std::vector<std::uint32_t>{6}));
  EXPECT_TRUE(undeleted.changed.empty());
  EXPECT_TRUE(undeleted.gone.empty());

  // A cached list out of order, and an answer that names a UID twice (its first answer counts): the same
  // split as for a list newest first, in cached order.
  for (const auto& order :
       {std::vector<std::uint32_t>{10, 8, 5, 4}, std::vector<std::uint32_t>{5, 10, 4, 8}}) {
    std::vector<Mark> list;
    for (std::uint32_t uid : order) list.push_back({uid});
    auto twice =
        mail::refresh(list, {flags(4, {"\\seen"}), flags(10, {}), flags(4, {}), flags(5, {"\\flagged"})}, 10);
    EXPECT_EQ(twice.gone, std::vector<std::uint32_t>{8});
    std::vector<Mark> expected;
    for (std::uint32_t uid : order)
      if (uid == 4 || uid == 5) expected.push_back({uid, uid == 4, uid == 5});
    EXPECT_EQ(twice.changed, expected);
  }

  // An empty folder: everything cached is gone, nothing is new.
  auto empty = mail::refresh(cached, {}, 10);
  EXPECT_EQ(empty.gone.size(), 4u);
  EXPECT_TRUE(empty.fresh.empty());
  EXPECT_TRUE(empty.changed.empty());
}

class MailListStore : public scratch::Root {};

TEST_F(MailListStore, CacheOnlyPage) {
  auto none = mail::cached_page("acc", "Never/Opened");
  EXPECT_EQ(none, (model::MessagePage{"Never/Opened", 0, {}, false, true}));

  cache::FolderCache record{7, 12, {summary(12), summary(11)}, 80, true};
  cache::save_folder("acc", "INBOX", record);
  auto p = mail::cached_page("acc", "INBOX");
  EXPECT_EQ(p, (model::MessagePage{"INBOX", 80, {summary(12), summary(11)}, true, true}));
}

TEST_F(MailListStore, LearnsByFolderRole) {
  model::Account a;
  a.id = "acc";
  a.email = "me@example.org";
  a.aliases = {{"Alias", "alias@example.org"}};
  ASSERT_TRUE(accounts::save({a}));
  EXPECT_EQ(mail::own_addresses(a), (std::vector<std::string>{"me@example.org", "alias@example.org"}));
  cache::save_folders("acc", {{"INBOX", "INBOX", "/", model::SpecialUse::Inbox, 0, true},
                              {"Sent", "Sent", "/", model::SpecialUse::Sent, 0, true},
                              {"Junk", "Junk", "/", model::SpecialUse::Junk, 0, true}});
  auto m = summary(1);
  m.from = model::Address{"Sender", "from-1@example.org"};
  m.to = {{std::nullopt, "to-1@example.org"}, {std::nullopt, "alias@example.org"}};
  m.cc = {{std::nullopt, "cc-1@example.org"}};

  auto count = [](const std::string& address) -> std::uint32_t {
    auto held = contacts::book();
    auto it = held.map().find(address);
    return it == held.map().end() ? 0 : it->second.count;
  };
  const auto from0 = count("from-1@example.org"), to0 = count("to-1@example.org"),
             cc0 = count("cc-1@example.org");
  mail::learn("acc", "Junk", {m});
  EXPECT_EQ(count("from-1@example.org"), from0);
  EXPECT_EQ(count("cc-1@example.org"), cc0);
  mail::learn("acc", "INBOX", {m});
  EXPECT_EQ(count("from-1@example.org"), from0 + 1);
  EXPECT_EQ(count("cc-1@example.org"), cc0 + 1);
  EXPECT_EQ(count("to-1@example.org"), to0);
  mail::learn("acc", "Sent", {m});
  EXPECT_EQ(count("to-1@example.org"), to0 + 3);
  EXPECT_EQ(count("cc-1@example.org"), cc0 + 4);
  EXPECT_EQ(count("from-1@example.org"), from0 + 1);
  EXPECT_EQ(count("alias@example.org"), 0u);  // the user's own
  mail::learn("acc", "Not/Listed", {m});      // no role: like the inbox
  EXPECT_EQ(count("from-1@example.org"), from0 + 2);
  mail::learn("nobody", "INBOX", {m});  // unknown account: nothing
  EXPECT_EQ(count("from-1@example.org"), from0 + 2);
}
