// The pure steps of message lists: order, the newest-50 set, the flags refresh, the cache-only page and what
// listed messages teach the address book.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "mail/mail.h"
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

TEST(MailList, RefreshSplitsKeptGoneAndNew) {
  auto cached = std::vector<model::MessageSummary>{summary(10), summary(8), summary(5), summary(4)};
  cached[0].seen = true;
  cached[2].flagged = true;
  auto r = mail::refresh(cached,
                         {flags(4, {"\\answered", "\\draft"}), flags(5, {}),
                          flags(10, {"\\seen", "\\flagged", "$x"}), flags(12, {}), flags(11, {"\\seen"})},
                         10);
  EXPECT_EQ(uids(r.kept), (std::vector<std::uint32_t>{10, 5, 4}));
  EXPECT_EQ(r.gone, std::vector<std::uint32_t>{8});
  EXPECT_EQ(r.fresh, (std::vector<std::uint32_t>{12, 11}));  // fetch order
  EXPECT_TRUE(r.kept[0].seen && r.kept[0].flagged && !r.kept[0].answered);
  EXPECT_FALSE(r.kept[1].flagged);  // cleared elsewhere
  EXPECT_TRUE(r.kept[2].answered && r.kept[2].draft && !r.kept[2].seen);

  // A message flagged \Deleted (a deletion not yet expunged) counts as gone, and is not new either.
  auto marked = mail::refresh(cached,
                              {flags(4, {"\\deleted", "\\seen"}), flags(5, {}), flags(8, {}), flags(10, {}),
                               flags(11, {"\\deleted"})},
                              10);
  EXPECT_EQ(uids(marked.kept), (std::vector<std::uint32_t>{10, 8, 5}));
  EXPECT_EQ(marked.gone, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(marked.fresh.empty());

  // An empty folder: everything cached is gone, nothing is new.
  auto empty = mail::refresh(cached, {}, 10);
  EXPECT_TRUE(empty.kept.empty());
  EXPECT_EQ(empty.gone.size(), 4u);
  EXPECT_TRUE(empty.fresh.empty());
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

TEST_F(MailListStore, ReadFolderFollowsEveryChangeOfTheFile) {
  cache::FolderCache record{7, 12, {summary(12), summary(11)}, 80, true};
  cache::save_folder("acc", "INBOX", record);
  EXPECT_EQ(mail::read_folder("acc", "INBOX"), record);
  EXPECT_EQ(mail::read_folder("acc", "INBOX"), record);  // the remembered record

  cache::update("acc", "INBOX", cache::flag_change({11}, "\\Seen", true));
  auto changed = mail::read_folder("acc", "INBOX");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->messages[1].seen);

  scratch::write_raw(cache::folder_file("acc", "INBOX"), "{broken");
  EXPECT_EQ(mail::read_folder("acc", "INBOX"), std::nullopt);
  cache::save_folder("acc", "INBOX", record);
  EXPECT_EQ(mail::read_folder("acc", "INBOX"), record);
  cache::drop_folder("acc", "INBOX");
  EXPECT_EQ(mail::read_folder("acc", "INBOX"), std::nullopt);

  // Only a few folders are remembered; every one still reads right.
  for (int i = 0; i < 6; ++i) {
    record.total = static_cast<std::uint32_t>(i);
    cache::save_folder("acc", "F" + std::to_string(i), record);
    EXPECT_EQ(mail::read_folder("acc", "F" + std::to_string(i))->total, static_cast<std::uint32_t>(i));
  }
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(mail::read_folder("acc", "F" + std::to_string(i))->total, static_cast<std::uint32_t>(i));
  std::lock_guard lock(mail::KNOWN.mutex);
  EXPECT_EQ(mail::KNOWN.entries.size(), mail::kKnownFolders);
}

TEST_F(MailListStore, ReadFolderSeesInPlaceRewritesOfTheSameSize) {
  cache::FolderCache record{7, 12, {summary(12), summary(11)}, 80, true};
  cache::save_folder("acc", "INBOX", record);
  const auto path = cache::folder_file("acc", "INBOX");
  auto with_total = [&](const std::string& from, const std::string& to) {
    std::string bytes = scratch::read_raw(path);
    const auto at = bytes.find("\"total\":" + from);
    EXPECT_NE(at, std::string::npos) << bytes;
    if (at != std::string::npos) bytes.replace(at, 8 + from.size(), "\"total\":" + to);
    return bytes;
  };
  auto set_times = [&](std::int64_t seconds_ago) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };

  // Read right after it was written, then rewritten in place within the same tick of the file clock: the
  // same inode, size and perhaps times, other bytes.
  ASSERT_EQ(mail::read_folder("acc", "INBOX"), record);
  scratch::write_raw(path, with_total("80", "81"), 0600);
  auto changed = mail::read_folder("acc", "INBOX");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->total, 81u);

  // An old file, then rewritten in place with its old times put back: its change time still tells.
  set_times(3600);
  ASSERT_EQ(mail::read_folder("acc", "INBOX")->total, 81u);
  ASSERT_EQ(mail::read_folder("acc", "INBOX")->total, 81u);  // the remembered record
  scratch::write_raw(path, with_total("81", "82"), 0600);
  set_times(3600);
  EXPECT_EQ(mail::read_folder("acc", "INBOX")->total, 82u);

  // An old file replaced by the cache's own writer.
  set_times(3600);
  ASSERT_EQ(mail::read_folder("acc", "INBOX")->total, 82u);
  cache::update("acc", "INBOX", cache::flag_change({11}, "\\Seen", true));
  changed = mail::read_folder("acc", "INBOX");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->messages[1].seen);
  EXPECT_EQ(changed->total, 82u);
}
