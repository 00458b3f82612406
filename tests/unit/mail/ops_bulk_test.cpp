// Bulk actions against a scripted server: the exact commands per group (MOVE, or COPY + STORE + EXPUNGE
// without it, STORE + EXPUNGE inside the trash), the source cache forgetting what left, groups already in
// place, and a missing special folder.

#include <gtest/gtest.h>

#include <algorithm>

#include "mail/bulk.h"
#include "mail/session.h"
#include "mail_read_fake.h"
#include "store/cache.h"

using error::Code;
using Kind = model::BulkAction::Kind;

namespace {

// Only the account, folder and UID are set; every other summary field keeps its default, which is
// all the bulk code needs to match a reference.
model::MessageSummary summary(std::uint32_t uid, std::string folder = "INBOX") {
  model::MessageSummary s;
  s.account_id = "acc";
  s.folder = std::move(folder);
  s.uid = uid;
  return s;
}

// The UIDs are expected newest first: the first one becomes highest_uid, so {9, 7, 5, 3} is saved
// with highest 9 and total 4, and an empty list with highest 0.
void cache_folder(std::vector<std::uint32_t> uids, std::string folder = "INBOX") {
  cache::FolderCache record;
  record.uid_validity = 5;
  for (auto u : uids) record.messages.push_back(summary(u, folder));
  record.highest_uid = uids.empty() ? 0 : uids.front();
  record.total = static_cast<std::uint32_t>(uids.size());
  cache::save_folder("acc", folder, record);
}

// Gives the UIDs in the order the cache holds them, or an empty list when the folder has no cache
// record.
std::vector<std::uint32_t> cached(std::string folder = "INBOX") {
  std::vector<std::uint32_t> out;
  if (auto c = cache::load_folder("acc", folder))
    for (auto& m : c->messages) out.push_back(m.uid);
  return out;
}

model::Folder folder(std::string path, std::optional<model::SpecialUse> use) {
  model::Folder f;
  f.path = path;
  f.name = std::move(path);
  f.delimiter = "/";
  f.special_use = use;
  f.selectable = true;
  return f;
}

// "acc" with Trash and Junk (no archive) in its cached folder list.
void cache_folders() {
  // The junk folder is deliberately called "Spam", so a spam action has to find it by its special
  // use, as the COPY to "Spam" below shows.
  cache::save_folders("acc",
                      {folder("INBOX", model::SpecialUse::Inbox), folder("Trash", model::SpecialUse::Trash),
                       folder("Spam", model::SpecialUse::Junk)});
}

class Bulk : public readtest::FakeAccount {
 protected:
  // Runs the action, with the capabilities (MOVE, UIDPLUS) learnt first when `move_cap`.
  error::Result<void> apply(std::vector<model::MessageRef> refs, model::BulkAction action, bool move_cap) {
    // The coroutine lambda captures nothing and takes its inputs as parameters, because a
    // coroutine copies its parameters into its frame while a capture would outlive neither the
    // lambda object nor this statement.
    return run([](std::vector<model::MessageRef> r, model::BulkAction a,
                  bool m) -> asio::awaitable<error::Result<void>> {
      if (m) {
        // Learning the capabilities first is what lets apply_bulk choose MOVE and UID EXPUNGE;
        // without it the COPY, STORE and EXPUNGE path is taken.
        if (auto caps = co_await mail::slot("acc")->conn->capability(); !caps) co_return caps;
      }
      co_return co_await mail::apply_bulk(std::move(r), std::move(a));
    }(std::move(refs), std::move(action), move_cap));
  }
  // The extra reply is asked first, and an empty answer from it means it has nothing for this
  // command; CAPABILITY is then answered with MOVE and UIDPLUS.
  void serve_caps(fake::Reply extra = {}) {
    serve([extra](const std::string& tag, const std::string& cmd) -> std::string {
      if (extra) {
        std::string r = extra(tag, cmd);
        if (!r.empty()) return r;
      }
      if (cmd.starts_with("CAPABILITY"))
        return "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n" + tag + " OK done\r\n";
      return {};
    });
  }
};

}  // namespace

TEST_F(Bulk, DeleteMovesToTrashWithMoveAndTheCacheForgets) {
  cache_folders();
  cache_folder({9, 7, 5, 3});
  serve_caps();
  auto r = apply({{"acc", "INBOX", 7}, {"acc", "INBOX", 3}}, model::BulkAction::of(Kind::Delete), true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(cached(), (std::vector<std::uint32_t>{9, 5}));
  // The refs arrive as 7, 3 but the UID set goes out ascending as "3,7", and the cache keeps 9 and
  // 5.
  EXPECT_EQ(commands(), (std::vector<std::string>{"CAPABILITY", "SELECT INBOX", "UID MOVE 3,7 \"Trash\""}));
}

TEST_F(Bulk, WithoutMoveACopyThenDeletedAndExpunged) {
  cache_folders();
  cache_folder({4, 2});
  serve();
  auto r = apply({{"acc", "INBOX", 4}}, model::BulkAction::of(Kind::Spam), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(cached(), std::vector<std::uint32_t>{2});
  // With no capabilities learnt, deletion falls back to a DELETED search and a plain EXPUNGE
  // rather than a UID EXPUNGE.
  EXPECT_EQ(commands(), (std::vector<std::string>{"SELECT INBOX", "UID COPY 4 \"Spam\"",
                                                  "UID STORE 4 +FLAGS.SILENT (\\Deleted)",
                                                  "UID SEARCH DELETED", "EXPUNGE"}));
}

TEST_F(Bulk, DeleteInsideTheTrashDeletesForGood) {
  cache_folders();
  cache_folder({8, 6}, "Trash");
  serve_caps();
  auto r = apply({{"acc", "Trash", 6}}, model::BulkAction::of(Kind::Delete), true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(cached("Trash"), std::vector<std::uint32_t>{8});
  // Delete inside the trash moves nothing: it marks \Deleted and expunges just UID 6, which
  // UIDPLUS allows.
  EXPECT_EQ(commands(), (std::vector<std::string>{"CAPABILITY", "SELECT \"Trash\"",
                                                  "UID STORE 6 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 6"}));
}

TEST_F(Bulk, GroupsAlreadyInPlaceSendNothing) {
  cache_folder({1});
  serve();
  // Not-spam on a message already in INBOX and a move to the folder it already sits in both send
  // no command, not even a SELECT.
  ASSERT_TRUE(apply({{"acc", "INBOX", 1}}, model::BulkAction::of(Kind::NotSpam), false));
  ASSERT_TRUE(apply({{"acc", "Work", 1}}, model::BulkAction::move("Work"), false));
  EXPECT_EQ(cached(), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(commands().empty());
}

TEST_F(Bulk, NoArchiveFolderFailsWithItsName) {
  cache_folders();
  cache_folder({1});
  serve();  // the LIST finds no archive either
  auto r = apply({{"acc", "INBOX", 1}}, model::BulkAction::of(Kind::Archive), false);
  ASSERT_FALSE(r);
  // The error carries the missing role's name, "Archive", and the cache is left untouched because
  // no UID command was sent.
  EXPECT_EQ(r.error(), error::MailError(Code::NoFolder, "Archive"));
  EXPECT_EQ(cached(), std::vector<std::uint32_t>{1});
  for (const auto& c : commands()) EXPECT_FALSE(c.starts_with("UID ")) << c;
}

TEST_F(Bulk, TheFirstFailingGroupEndsTheCallAfterEarlierGroups) {
  cache_folders();
  cache_folder({5, 4});
  cache_folder({2}, "Work");
  serve([](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.starts_with("UID COPY 2")) return tag + " NO [TRYCREATE] no such mailbox\r\n";
    return {};
  });
  // Group 1 (INBOX) moves, group 2 (Work) is refused, group 3 (account "down") is never tried.
  auto r = apply({{"acc", "INBOX", 5}, {"acc", "Work", 2}, {"down", "INBOX", 1}},
                 model::BulkAction::move("Gone"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::NoFolder);
  // Group 1 has already moved UID 5 out of INBOX before group 2 fails, so its cache change stays.
  EXPECT_EQ(cached(), std::vector<std::uint32_t>{4});
  EXPECT_EQ(cached("Work"), std::vector<std::uint32_t>{2});  // a refused COPY changes nothing
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "SELECT INBOX", "UID COPY 5 \"Gone\"", "UID STORE 5 +FLAGS.SILENT (\\Deleted)",
                            "UID SEARCH DELETED", "EXPUNGE", "SELECT \"Work\"", "UID COPY 2 \"Gone\""}));
}

TEST_F(Bulk, FlagActionsSetAndClearFlags) {
  cache_folder({3});
  serve();
  ASSERT_TRUE(apply({{"acc", "INBOX", 3}}, model::BulkAction::seen(false), false));
  ASSERT_TRUE(apply({{"acc", "INBOX", 3}}, model::BulkAction::flagged(true), false));
  EXPECT_TRUE(cache::load_folder("acc", "INBOX")->messages[0].flagged);
  // A single SELECT serves both calls, since INBOX is still selected for the second one.
  EXPECT_EQ(commands(), (std::vector<std::string>{"SELECT INBOX", "UID STORE 3 -FLAGS.SILENT (\\Seen)",
                                                  "UID STORE 3 +FLAGS.SILENT (\\Flagged)"}));
}

// A server laid out like the large hosted ones, without special-use attributes: its "Junk Email" is the junk
// folder by name, in a hierarchy at the top ("/") and below an "INBOX." prefix ("."), and "Mark as spam"
// moves there.
struct JunkLayout {
  const char* what;
  // The raw untagged LIST lines the fake server returns, each ending in CRLF.
  const char* listing;
  // The exact COPY command expected to be among those sent.
  const char* move;
};
// googletest uses this overload to print a parameter in failure messages instead of dumping its
// bytes.
void PrintTo(const JunkLayout& layout, std::ostream* os) {
  *os << layout.what;
}

class JunkEmail : public Bulk, public testing::WithParamInterface<JunkLayout> {};

TEST_P(JunkEmail, MarkedSpamMovesToIt) {
  const JunkLayout& layout = GetParam();
  cache_folder({4, 2});
  // No folder list is cached here, so the junk folder can only come from this LIST, matched by the
  // name "Junk Email"; STATUS gets a bare OK.
  serve([&layout](const std::string& tag, const std::string& cmd) -> std::string {
    if (cmd.starts_with("LIST ")) return std::string(layout.listing) + tag + " OK listed\r\n";
    if (cmd.starts_with("STATUS ")) return tag + " OK\r\n";
    return {};
  });
  auto r = apply({{"acc", "INBOX", 4}}, model::BulkAction::of(Kind::Spam), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(cached(), std::vector<std::uint32_t>{2});
  const auto sent = commands();
  // Only the presence of the COPY is checked, not its position among the other commands.
  EXPECT_NE(std::find(sent.begin(), sent.end(), layout.move), sent.end()) << testing::PrintToString(sent);
}

const JunkLayout kJunkLayouts[] = {
    {"top",
     "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
     "* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n"
     "* LIST (\\HasNoChildren) \"/\" \"Junk Email\"\r\n",
     "UID COPY 4 \"Junk Email\""},
    {"prefix",
     "* LIST (\\HasChildren) \".\" INBOX\r\n"
     "* LIST (\\HasNoChildren) \".\" \"INBOX.Deleted Items\"\r\n"
     "* LIST (\\HasNoChildren) \".\" \"INBOX.Junk Email\"\r\n",
     "UID COPY 4 \"INBOX.Junk Email\""},
};

// The name generator turns each layout's label into the test name suffix, giving
// JunkEmail.MarkedSpamMovesToIt/top and /prefix.
INSTANTIATE_TEST_SUITE_P(Layouts, JunkEmail, testing::ValuesIn(kJunkLayouts),
                         [](const testing::TestParamInfo<JunkLayout>& info) {
                           return std::string(info.param.what);
                         });
