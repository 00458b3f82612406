#include "store/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "store/journal.h"
#include "store/store.h"

namespace fs = std::filesystem;
using cache::FolderCache;
using model::MessageSummary;

namespace {

class Cache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "cache-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    store::ROOT.set(root_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    cache::flush();  // what an earlier test left on its way to the disk lands before the root is emptied
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
  }
  static inline fs::path root_;
};

MessageSummary summary(std::uint32_t uid) {
  MessageSummary m;
  m.account_id = "acc";
  m.folder = "INBOX";
  m.uid = uid;
  m.subject = "s" + std::to_string(uid);
  m.date = "2026-01-01T00:00:00.000Z";
  return m;
}

// Summaries with UIDs from..to, newest first.
FolderCache record(std::uint32_t count, std::uint32_t total) {
  FolderCache r{7, count, {}, total, false};
  for (std::uint32_t uid = count; uid >= 1; --uid) r.messages.push_back(summary(uid));
  return r;
}

std::vector<std::uint32_t> uids(const FolderCache& r) {
  std::vector<std::uint32_t> out;
  for (const auto& m : r.messages) out.push_back(m.uid);
  return out;
}

model::MessageDetail body(std::string account, std::string folder, std::uint32_t uid) {
  model::MessageDetail d;
  d.account_id = std::move(account);
  d.folder = std::move(folder);
  d.uid = uid;
  d.html = "<p>" + std::to_string(uid) + "</p>";
  return d;
}

void set_mtime(const fs::path& p, long sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

TEST_F(Cache, Layout) {
  EXPECT_EQ(cache::folder_file("a@b", "INBOX"),
            root_ / "cache" / "a%40b" / "folders" / "%49%4E%42%4F%58.json");
  EXPECT_EQ(cache::body_file("a@b", "INBOX", 42),
            root_ / "cache" / "a%40b" / "bodies" / "%49%4E%42%4F%58" / "42.json");
  EXPECT_EQ(cache::body_dir("a", "../x"), root_ / "cache" / "a" / "bodies" / "%2E%2E%2Fx");
}

TEST_F(Cache, FoldersRoundTripAndAbsentList) {
  EXPECT_TRUE(cache::load_folders("acc").empty());
  const std::vector<model::Folder> folders = {
      {"INBOX", "Posteingang", "/", model::SpecialUse::Inbox, 3, true},
      {"Archiv", "Archiv", "/", std::nullopt, 0, true}};
  cache::save_folders("acc", folders);
  EXPECT_EQ(cache::load_folders("acc"), folders);
  EXPECT_TRUE(cache::load_folders("other").empty());

  // The same list again leaves the file in place; a changed one replaces it.
  const auto path = root_ / "cache" / "acc" / "folders.json";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();
  cache::save_folders("acc", folders);
  EXPECT_EQ(inode(), first);
  auto changed = folders;
  changed[0].unseen = 4;
  cache::save_folders("acc", changed);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(cache::load_folders("acc"), changed);
}

TEST_F(Cache, SaveCapsAt2000Summaries) {
  FolderCache r = record(2001, 5000);
  cache::save_folder("acc", "INBOX", r);
  EXPECT_EQ(r.messages.size(), 2000u);  // the caller's record is cut as well
  EXPECT_TRUE(r.has_more);
  EXPECT_EQ(r.messages.front().uid, 2001u);
  EXPECT_EQ(r.messages.back().uid, 2u);  // the oldest summary went

  std::ifstream in(cache::folder_file("acc", "INBOX"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"total\":5000,\"hasMore\":true,"), std::string::npos);
  const auto disk = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, r);

  FolderCache exact = record(2000, 2000);
  cache::save_folder("acc", "Archiv", exact);
  EXPECT_EQ(exact.messages.size(), 2000u);
  EXPECT_FALSE(exact.has_more);
  EXPECT_FALSE(cache::load_folder("acc", "Archiv")->has_more);
}

TEST_F(Cache, FolderFileWithoutHasMoreIsAbsent) {
  fs::create_directories(cache::folder_file("acc", "INBOX").parent_path());
  std::ofstream(cache::folder_file("acc", "INBOX"))
      << R"({"uidValidity":1,"highestUid":2,"messages":[],"total":0})";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cache::load_folder("acc", "INBOX"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing field `hasMore`"), std::string::npos) << err;
}

TEST_F(Cache, ForgetKeepsOrderAndTotalAndDeletesBodies) {
  FolderCache r = record(10, 10);
  cache::save_folder("acc", "INBOX", r);
  cache::save_body(body("acc", "INBOX", 3));
  cache::save_body(body("acc", "INBOX", 4));
  cache::forget("acc", "INBOX", {3, 7});
  const auto disk = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(disk);
  EXPECT_EQ(uids(*disk), (std::vector<std::uint32_t>{10, 9, 8, 6, 5, 4, 2, 1}));
  EXPECT_EQ(disk->total, 10u);
  EXPECT_EQ(disk->uid_validity, 7u);
  EXPECT_FALSE(fs::exists(cache::body_file("acc", "INBOX", 3)));
  EXPECT_TRUE(fs::exists(cache::body_file("acc", "INBOX", 4)));
}

TEST_F(Cache, ForgetWithoutACacheStillDeletesBodies) {
  cache::save_body(body("acc", "Sent", 5));
  fs::create_directories(cache::body_file("acc", "Sent", 6));  // a directory in a body's place goes too
  cache::forget("acc", "Sent", {5, 6, 99});
  EXPECT_FALSE(fs::exists(cache::folder_file("acc", "Sent")));
  EXPECT_FALSE(fs::exists(cache::body_file("acc", "Sent", 5)));
  EXPECT_FALSE(fs::exists(cache::body_file("acc", "Sent", 6)));
}

TEST_F(Cache, UpdateFlags) {
  cache::update("acc", "INBOX", cache::flag_change({1}, "\\Seen", true));
  EXPECT_FALSE(fs::exists(cache::folder_file("acc", "INBOX")));

  FolderCache r = record(4, 4);
  for (auto& m : r.messages) m.seen = true;
  cache::save_folder("acc", "INBOX", r);
  cache::update("acc", "INBOX", cache::flag_change({2, 3}, "\\Seen", false));
  cache::update("acc", "INBOX", cache::flag_change({1}, "\\Answered", true));
  cache::update("acc", "INBOX", cache::flag_change({4}, "\\Flagged", true));
  cache::update("acc", "INBOX", cache::flag_change({4}, "\\seen", false));  // not "\Seen": answered
  const auto disk = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(disk);
  struct Flags {
    bool seen, flagged, answered;
    bool operator==(const Flags&) const = default;
  };
  std::vector<Flags> got;
  for (const auto& m : disk->messages) got.push_back({m.seen, m.flagged, m.answered});
  // UIDs 4, 3, 2, 1
  EXPECT_EQ(got,
            (std::vector<Flags>{
                {true, true, false}, {false, false, false}, {false, false, false}, {true, false, true}}));
}

TEST_F(Cache, ConcurrentUpdatesAndForgetsLoseNothing) {
  FolderCache r = record(64, 64);
  cache::save_folder("acc", "INBOX", r);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (std::uint32_t i = 0; i < 4; ++i) {
        cache::update("acc", "INBOX", cache::flag_change({t * 8 + i + 1}, "\\Flagged", true));
        cache::forget("acc", "INBOX", {t * 8 + 4 + i + 1});
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto disk = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->messages.size(), 32u);
  for (const auto& m : disk->messages) {
    EXPECT_TRUE(m.flagged) << m.uid;
    EXPECT_LT((m.uid - 1) % 8, 4u) << m.uid;
  }
}

TEST_F(Cache, BodiesPrunedTo300OldestFirst) {
  const fs::path dir = cache::body_dir("acc", "INBOX");
  for (std::uint32_t uid = 1; uid <= 300; ++uid) cache::save_body(body("acc", "INBOX", uid));
  // modification times: UID 1 oldest; a foreign file older than all of them
  for (std::uint32_t uid = 1; uid <= 300; ++uid)
    set_mtime(cache::body_file("acc", "INBOX", uid), 1'000'000 + uid);
  std::ofstream(dir / "notes.txt") << "x";
  set_mtime(dir / "notes.txt", 10);
  cache::save_body(body("acc", "INBOX", 301));

  std::size_t json = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") ++json;
  EXPECT_EQ(json, 300u);
  EXPECT_FALSE(fs::exists(cache::body_file("acc", "INBOX", 1)));
  EXPECT_TRUE(fs::exists(cache::body_file("acc", "INBOX", 2)));
  EXPECT_TRUE(fs::exists(cache::body_file("acc", "INBOX", 301)));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  const auto stored = store::read_json<model::MessageDetail>(cache::body_file("acc", "INBOX", 301));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, body("acc", "INBOX", 301));
}

TEST_F(Cache, DropFolderAndAccount) {
  FolderCache r = record(2, 2);
  cache::save_folder("acc", "INBOX", r);
  cache::save_folder("acc", "Sent", r);
  cache::save_body(body("acc", "INBOX", 1));
  cache::save_body(body("acc", "Sent", 1));
  cache::save_body(body("other", "INBOX", 1));

  cache::drop_folder("acc", "INBOX");
  EXPECT_FALSE(fs::exists(cache::folder_file("acc", "INBOX")));
  EXPECT_FALSE(fs::exists(cache::body_dir("acc", "INBOX")));
  EXPECT_TRUE(fs::exists(cache::folder_file("acc", "Sent")));
  EXPECT_TRUE(fs::exists(cache::body_file("acc", "Sent", 1)));

  cache::drop_account("acc");
  EXPECT_FALSE(fs::exists(root_ / "cache" / "acc"));
  EXPECT_TRUE(fs::exists(cache::body_file("other", "INBOX", 1)));

  testing::internal::CaptureStderr();
  cache::drop_account("never-listed");
  cache::drop_folder("never-listed", "INBOX");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Cache, EmptyNamesRemoveNothing) {
  FolderCache r = record(2, 2);
  cache::save_folder("acc", "INBOX", r);
  cache::save_body(body("acc", "INBOX", 1));
  cache::save_body(body("acc", "Sent", 1));

  cache::drop_account("");
  cache::drop_folder("acc", "");
  cache::drop_folder("", "INBOX");
  cache::drop_folder("", "");
  cache::forget("acc", "", {1});
  cache::forget("", "INBOX", {1});

  EXPECT_TRUE(fs::exists(cache::folder_file("acc", "INBOX")));
  EXPECT_TRUE(fs::exists(cache::body_file("acc", "INBOX", 1)));
  EXPECT_TRUE(fs::exists(cache::body_file("acc", "Sent", 1)));
}

std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder file as this version writes it, with the stamp of the rules that made it.
std::string stamped(const FolderCache& r, std::uint32_t rules = cache::kRules) {
  std::string bytes = json::write(r);
  bytes.insert(bytes.size() - 1, ",\"rules\":" + std::to_string(rules) + ",\"generation\":\"g\"");
  return bytes;
}

// A flag change is seen at once and reaches the file with the flush; the file then reads back as the copy.
TEST_F(Cache, FlagChangesReachTheFile) {
  FolderCache r = record(3, 3);
  cache::save_folder("acc", "INBOX", r);
  cache::update("acc", "INBOX", cache::flag_change({2}, "\\Flagged", true));
  ASSERT_TRUE(cache::find("acc", "INBOX", 2));
  EXPECT_TRUE(cache::find("acc", "INBOX", 2)->flagged);
  EXPECT_FALSE(cache::find("acc", "INBOX", 3)->flagged);
  EXPECT_FALSE(cache::find("acc", "INBOX", 9));
  EXPECT_FALSE(cache::find("acc", "Other", 2));
  cache::flush();
  r.messages[1].flagged = true;
  EXPECT_EQ(cache::read_folder("acc", "INBOX"), r);

  // Without a flush the writer gets there by itself.
  cache::update("acc", "INBOX", cache::flag_change({3}, "\\Seen", true));
  r.messages[0].seen = true;
  for (int i = 0; i < 1000 && cache::read_folder("acc", "INBOX") != r; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache::read_folder("acc", "INBOX"), r);
}

// A folder dropped (its UIDVALIDITY changed) while a flag change was on its way stays dropped.
TEST_F(Cache, ADroppedFolderIsNotWrittenBackByAChangeOnItsWay) {
  FolderCache r = record(3, 3);
  cache::save_folder("acc", "INBOX", r);
  cache::save_folder("acc", "Sent", r);
  cache::update("acc", "INBOX", cache::flag_change({2}, "\\Flagged", true));
  cache::update("acc", "Sent", cache::flag_change({2}, "\\Flagged", true));
  cache::drop_folder("acc", "INBOX");
  cache::drop_account("other");
  cache::flush();
  EXPECT_FALSE(fs::exists(cache::folder_file("acc", "INBOX")));
  EXPECT_FALSE(cache::load_folder("acc", "INBOX"));
  EXPECT_TRUE(cache::load_folder("acc", "Sent")->messages[1].flagged);

  cache::update("acc", "Sent", cache::flag_change({1}, "\\Flagged", true));
  cache::drop_account("acc");
  cache::flush();
  EXPECT_FALSE(fs::exists(root_ / "cache" / "acc"));
}

// The copy in memory follows every change of its file, whoever made it.
TEST_F(Cache, CopiesFollowEveryChangeOfTheFile) {
  FolderCache r{7, 12, {summary(12), summary(11)}, 80, true};
  cache::save_folder("acc", "INBOX", r);
  EXPECT_EQ(cache::load_folder("acc", "INBOX"), r);
  EXPECT_EQ(cache::load_folder("acc", "INBOX"), r);  // the copy

  const auto path = cache::folder_file("acc", "INBOX");
  write_raw(path, "{broken");
  testing::internal::CaptureStderr();
  EXPECT_EQ(cache::load_folder("acc", "INBOX"), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[store] "), std::string::npos);
  FolderCache other = r;
  other.total = 99;
  ASSERT_TRUE(store::write_file(path, stamped(other)));  // replaced by another writer
  EXPECT_EQ(cache::load_folder("acc", "INBOX"), other);
  fs::remove(path);
  EXPECT_EQ(cache::load_folder("acc", "INBOX"), std::nullopt);
  EXPECT_FALSE(cache::find("acc", "INBOX", 12));

  // Only a few copies are kept; every folder still reads right.
  for (std::uint32_t i = 0; i < 6; ++i) {
    r.total = i;
    cache::save_folder("acc", "F" + std::to_string(i), r);
    EXPECT_EQ(cache::load_folder("acc", "F" + std::to_string(i))->total, i);
  }
  for (std::uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(cache::load_folder("acc", "F" + std::to_string(i))->total, i);
  std::lock_guard lock(cache::FOLDERS.mutex);
  EXPECT_EQ(cache::FOLDERS.copies.size(), cache::kCopies);
}

TEST_F(Cache, CopiesSeeInPlaceRewritesOfTheSameSize) {
  FolderCache r{7, 12, {summary(12), summary(11)}, 80, true};
  cache::save_folder("acc", "INBOX", r);
  const auto path = cache::folder_file("acc", "INBOX");
  auto with_total = [&](const std::string& from, const std::string& to) {
    std::string bytes = read_raw(path);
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

  // Written a moment ago, then rewritten in place within the same tick of the file clock: the same inode,
  // size and perhaps times, other bytes.
  ASSERT_EQ(cache::load_folder("acc", "INBOX"), r);
  write_raw(path, with_total("80", "81"));
  auto changed = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->total, 81u);

  // An old file, then rewritten in place with its old times put back: its change time still tells.
  set_times(3600);
  ASSERT_EQ(cache::load_folder("acc", "INBOX")->total, 81u);
  ASSERT_EQ(cache::load_folder("acc", "INBOX")->total, 81u);  // the copy
  write_raw(path, with_total("81", "82"));
  set_times(3600);
  EXPECT_EQ(cache::load_folder("acc", "INBOX")->total, 82u);

  // An old file, changed through the cache.
  set_times(3600);
  ASSERT_EQ(cache::load_folder("acc", "INBOX")->total, 82u);
  cache::update("acc", "INBOX", cache::flag_change({11}, "\\Seen", true));
  changed = cache::load_folder("acc", "INBOX");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->messages[1].seen);
  EXPECT_EQ(changed->total, 82u);
}

// A refresh reads the marks, and puts in only what it found against them: a flag set or a message forgotten
// meanwhile stays so. A refresh that found nothing writes nothing; a cache of another UIDVALIDITY takes
// nothing; the cap holds.
TEST_F(Cache, ARefreshPutsInOnlyWhatItFound) {
  FolderCache r = record(10, 10);
  cache::save_folder("acc", "INBOX", r);
  const auto marks = cache::marks("acc", "INBOX");
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->marks.size(), 10u);
  EXPECT_EQ(marks->marks.front(), (cache::Mark{10}));
  EXPECT_EQ(marks->total, 10u);
  cache::update("acc", "INBOX", cache::flag_change({4}, "\\Flagged", true));
  cache::forget("acc", "INBOX", {2});
  auto saved = cache::apply("acc", "INBOX", {7, 11, 11, {{8, true}}, {summary(11)}});
  ASSERT_TRUE(saved);
  for (const auto& now : {saved, cache::load_folder("acc", "INBOX"), cache::read_folder("acc", "INBOX")}) {
    ASSERT_TRUE(now);
    EXPECT_EQ(uids(*now), (std::vector<std::uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 1}));
    EXPECT_TRUE(now->messages[3].seen);     // UID 8, as found
    EXPECT_TRUE(now->messages[7].flagged);  // UID 4, flagged after the marks were read
    EXPECT_EQ(now->total, 11u);
    EXPECT_EQ(now->highest_uid, 11u);
    EXPECT_TRUE(now->has_more);  // 10 held of 11
  }

  cache::flush();
  const auto file = cache::folder_file("acc", "INBOX");
  const auto journal = cache::journal_file("acc", "INBOX");
  const std::string before = read_raw(file) + read_raw(journal);
  EXPECT_EQ(cache::apply("acc", "INBOX", {7, 11, 11, {{8, true}}, {}}), saved);
  cache::flush();
  EXPECT_EQ(read_raw(file) + read_raw(journal), before);

  EXPECT_EQ(cache::apply("acc", "INBOX", {8, 3, 1, {}, {summary(3)}}), std::nullopt);
  EXPECT_EQ(cache::read_folder("acc", "INBOX"), saved);

  FolderCache full = record(2000, 2000);
  cache::save_folder("acc", "INBOX", full);
  auto capped = cache::apply("acc", "INBOX", {7, 2001, 2001, {}, {summary(2001)}});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->messages.size(), 2000u);
  EXPECT_EQ(capped->messages.front().uid, 2001u);
  EXPECT_EQ(capped->messages.back().uid, 2u);
  EXPECT_TRUE(capped->has_more);
  EXPECT_EQ(cache::read_folder("acc", "INBOX"), capped);
}

TEST_F(Cache, WriteFailureIsLogged) {
  fs::create_directories(cache::folder_file("acc", "INBOX"));  // a directory in the file's place
  FolderCache r = record(1, 1);
  testing::internal::CaptureStderr();
  cache::save_folder("acc", "INBOX", r);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[cache] "), 0u) << err;
}

// Each save after the first adds one journal line with what changed; the folder's file stays as it was until
// the journal has grown to its size, and every state reads back anew as it was saved.
TEST_F(Cache, SavesWriteWhatChangedAndEveryStateReadsBack) {
  FolderCache r = record(400, 400);
  cache::save_folder("acc", "INBOX", r);
  const auto file = cache::folder_file("acc", "INBOX");
  const auto journal = cache::journal_file("acc", "INBOX");
  const std::string first = read_raw(file);
  EXPECT_FALSE(fs::exists(journal));

  struct Step {
    std::string name;
    std::function<void()> run;
  } steps[] = {
      {"arrival",
       [&] {
         r.messages.insert(r.messages.begin(), summary(401));
         r.highest_uid = 401;
         r.total = 401;
         r.messages[5].seen = true;
         cache::save_folder("acc", "INBOX", r);
       }},
      {"flag change",
       [&] {
         cache::update("acc", "INBOX", cache::flag_change({7}, "\\Flagged", true));
         cache::flush();
         r.messages[394].flagged = true;
       }},
      {"forget",
       [&] {
         cache::forget("acc", "INBOX", {3, 200});
         std::erase_if(r.messages, [](const MessageSummary& m) { return m.uid == 3 || m.uid == 200; });
       }},
      {"vanished and changed in one save",
       [&] {
         r.messages.erase(r.messages.begin() + 10);
         r.messages[0].subject = "changed";
         r.has_more = true;
         cache::save_folder("acc", "INBOX", r);
       }},
      {"arrival and a flag, put in by a refresh",
       [&] {
         const std::uint32_t uid = r.messages[6].uid;
         auto saved = cache::apply("acc", "INBOX", {7, 402, 402, {{uid, true}}, {summary(402)}});
         r.messages.insert(r.messages.begin(), summary(402));
         r.messages[7].seen = true;
         r.highest_uid = 402;
         r.total = 402;
         r.has_more = r.messages.size() < 402;
         ASSERT_TRUE(saved);
         EXPECT_EQ(*saved, r);
       }},
  };
  std::uintmax_t journal_size = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(read_raw(file), first);
    ASSERT_TRUE(fs::exists(journal));
    const auto grown = fs::file_size(journal) - journal_size;
    EXPECT_GT(grown, 0u);
    EXPECT_LT(grown, 2048u);  // a few summaries, never the folder's 400
    journal_size = fs::file_size(journal);
    EXPECT_EQ(cache::read_folder("acc", "INBOX"), r);
    EXPECT_EQ(cache::load_folder("acc", "INBOX"), r);
  }

  // Saves until the journal would outgrow the file: then the whole file, under a new generation.
  for (std::uint32_t uid = 403; fs::exists(journal); ++uid) {
    ASSERT_LT(uid, 2000u);
    r.messages.insert(r.messages.begin(), summary(uid));
    r.highest_uid = uid;
    cache::save_folder("acc", "INBOX", r);
  }
  EXPECT_NE(read_raw(file), first);
  EXPECT_EQ(cache::read_folder("acc", "INBOX"), r);
}

// A journal line that a crash cut short or damaged, or one of another generation (the file was replaced and
// the crash came before the old journal went), counts from there on as not written: what reads back is the
// state before it, and the next save writes the whole file.
TEST_F(Cache, ABadJournalLineEndsWhatIsRead) {
  const std::function<void(std::string&)> spoil[] = {
      [](std::string& j) { j.resize(j.size() - 5); },  // cut short
      [](std::string& j) { j.resize(j.size() - 1); },  // its line break lost
      [](std::string& j) { j[j.size() - 20] ^= 1; },   // damaged
      [](std::string& j) {                             // its blocks still zeros after a power cut
        const auto start = j.rfind('\n', j.size() - 2) + 1;
        std::fill(j.begin() + static_cast<std::ptrdiff_t>(start), j.end(), '\0');
      },
      [](std::string& j) {  // a whole line, of another generation
        const auto start = j.rfind('\n', j.size() - 2) + 1;
        std::string text = j.substr(start + 17, j.size() - start - 18);
        const auto at = text.find("\"generation\":\"") + 14;
        text[at] = text[at] == 'a' ? 'b' : 'a';
        j = j.substr(0, start) + journal::line(text);
      },
  };
  int i = 0;
  for (const auto& s : spoil) {
    SCOPED_TRACE(i++);
    SetUp();
    FolderCache r = record(50, 50);
    cache::save_folder("acc", "INBOX", r);
    r.messages.insert(r.messages.begin(), summary(51));
    r.highest_uid = 51;
    cache::save_folder("acc", "INBOX", r);
    const FolderCache before = r;
    r.messages.insert(r.messages.begin(), summary(52));
    r.highest_uid = 52;
    cache::save_folder("acc", "INBOX", r);

    const auto journal = cache::journal_file("acc", "INBOX");
    std::string bytes = read_raw(journal);
    s(bytes);
    write_raw(journal, bytes);
    EXPECT_EQ(cache::read_folder("acc", "INBOX"), before);
    auto loaded = cache::load_folder("acc", "INBOX");
    ASSERT_EQ(loaded, before);

    loaded->messages.insert(loaded->messages.begin(), summary(53));
    cache::save_folder("acc", "INBOX", *loaded);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(cache::read_folder("acc", "INBOX"), loaded);
  }
}

// Files made under other rules, or by a version that stamped none, are not shown: the list and the reader
// fetch them again, as for a fresh profile; nothing is reported.
TEST_F(Cache, FilesOfOtherRulesCountAsAbsent) {
  const FolderCache r = record(3, 3);
  const auto file = cache::folder_file("acc", "INBOX");
  fs::create_directories(file.parent_path());
  for (const std::string& bytes : {json::write(r), stamped(r, cache::kRules + 1), stamped(r, 0)}) {
    SCOPED_TRACE(bytes.substr(bytes.size() - 40));
    write_raw(file, bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache::load_folder("acc", "INBOX"), std::nullopt);
    EXPECT_EQ(cache::read_folder("acc", "INBOX"), std::nullopt);
    EXPECT_FALSE(cache::find("acc", "INBOX", 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  FolderCache again = r;
  cache::save_folder("acc", "INBOX", again);
  EXPECT_EQ(cache::read_folder("acc", "INBOX"), r);

  const model::MessageDetail b = body("acc", "INBOX", 2);
  const auto path = cache::body_file("acc", "INBOX", 2);
  fs::create_directories(path.parent_path());
  std::string old = json::write(b);
  for (const std::string& bytes : {old, "{\"rules\":0," + old.substr(1), "{\"rules\":99," + old.substr(1)}) {
    write_raw(path, bytes);
    EXPECT_EQ(cache::load_body("acc", "INBOX", 2), std::nullopt) << bytes;
  }
  cache::save_body(b);
  EXPECT_EQ(cache::load_body("acc", "INBOX", 2), b);
  EXPECT_EQ(store::read_json<model::MessageDetail>(path), b);  // the record's own form, with the stamp beside
}

}  // namespace
