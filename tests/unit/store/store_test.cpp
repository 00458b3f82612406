#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <thread>
#include <vector>

#include "records/model.h"
#include "store/store.h"
#include "store_scratch.h"

namespace {

using scratch::read_raw;
using scratch::write_raw;

// Runs first in this file: the data root is still unset in this process (unless another test set it).
TEST(StoreRootUnset, PathsFallBackToTheTemporaryDirectory) {
  if (store::ROOT.get()) GTEST_SKIP() << "data root already set in this process";
  EXPECT_EQ(store::data_path("settings.json"),
            std::filesystem::temp_directory_path() / "quenlor-mail-data" / "settings.json");
  // Setting it once sticks; a second value is ignored.
  const auto& dir = scratch::root();
  EXPECT_FALSE(store::ROOT.set("/elsewhere"));
  EXPECT_EQ(*store::ROOT.get(), dir);
  EXPECT_EQ(store::data_path("cache", "a"), dir / "cache" / "a");
}

TEST(StoreSafeName, EscapesEverythingButLowerCaseDigitsDashAndUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "%49%4E%42%4F%58"},
      {"a.b", "a%2Eb"},
      {"Entwürfe", "%45ntw%C3%BCrfe"},
      {"", ""},
      {"inbox/sub dir", "inbox%2Fsub%20dir"},
      {"0-9_z", "0-9_z"},
      {"..", "%2E%2E"},
      {"~%", "%7E%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(store::safe_name(in), out) << in;
}

TEST(StoreSafeName, LongNamesAreCutAndHashed) {
  // 120 escaped bytes stay whole.
  EXPECT_EQ(store::safe_name(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(store::safe_name(std::string(40, 'A')).size(), 120u);
  // 121 bytes: the first 100, "~" and 16 hex digits of FNV-1a over the input.
  const std::string long_name(121, 'a');
  const std::string cut = store::safe_name(long_name);
  ASSERT_EQ(cut.size(), 117u);
  EXPECT_EQ(cut.substr(0, 101), std::string(100, 'a') + "~");
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : long_name) h = (h ^ c) * 0x100000001b3ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(cut.substr(101), hex);
  // Two names sharing their first 100 escaped bytes differ only by the hash.
  const auto a = store::safe_name(std::string(130, 'x') + "1");
  const auto b = store::safe_name(std::string(130, 'x') + "2");
  EXPECT_EQ(a.substr(0, 101), b.substr(0, 101));
  EXPECT_NE(a, b);
  // The cut may fall inside an escape: "aa" and 32 upper-case letters give 98 bytes, then "%4" of the next.
  const auto mid = store::safe_name("aa" + std::string(40, 'A'));
  EXPECT_EQ(mid.substr(95, 6), "%41%4~");
  // Only the allowed bytes ever appear.
  const auto any = store::safe_name("Ä/..\\\x01 \xff" + std::string(200, 'Z'));
  EXPECT_EQ(any.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_%ABCDEF~-"), std::string::npos)
      << any;
  EXPECT_LE(any.size(), 120u);
}

TEST(StoreTempSibling, ReplacesTheLastExtension) {
  const std::string hex(32, 'f');
  const std::pair<std::string, std::string> cases[] = {
      {"/d/accounts.json", "/d/accounts." + hex + ".tmp"},
      {"/d/settings.json", "/d/settings." + hex + ".tmp"},
      {"/d/a.b.json", "/d/a.b." + hex + ".tmp"},
      {"/d/noext", "/d/noext." + hex + ".tmp"},
      {"/d/.hidden", "/d/.hidden." + hex + ".tmp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(store::temp_sibling(in, hex).string(), out) << in;
  const auto r = store::random_hex32();
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
  EXPECT_EQ(r[12], '4') << r;                                          // version 4
  EXPECT_NE(std::string("89ab").find(r[16]), std::string::npos) << r;  // RFC 4122 variant
  EXPECT_NE(r, store::random_hex32());
}

class Store : public scratch::Root {};

TEST_F(Store, WriteCreatesDirectoriesWithMode0600AndLeavesNoTemporaryFile) {
  const auto path = store::data_path("drafts", "d1.json");
  ASSERT_FALSE(std::filesystem::exists(path.parent_path()));
  ASSERT_TRUE(store::write_json(path, model::Settings{}));
  EXPECT_EQ(read_raw(path),
            R"({"theme":"system","conversations":true,"autostart":false,"closeToTray":true})");
  // Replacing a file with other permission bits still ends with 0600.
  const auto other = store::data_path("settings.json");
  write_raw(other, "{}", 0644);
  ASSERT_TRUE(store::write_json(other, model::Settings{model::Theme::Dark, false, true, false}));
  EXPECT_EQ(read_raw(other),
            R"({"theme":"dark","conversations":false,"autostart":true,"closeToTray":false})");
  // Texts are written as they are (no escapes for non-ASCII).
  ASSERT_TRUE(store::write_json(store::data_path("x.json"), std::vector<std::string>{"Entwürfe"}));
  EXPECT_EQ(read_raw(store::data_path("x.json")), "[\"Entwürfe\"]");
  expect_clean_files(dir());
  EXPECT_EQ(scratch::files_under(dir()).size(), 3u);
}

TEST_F(Store, WriteIgnoresTheUmaskForItsMode) {
  const mode_t old = ::umask(0);
  auto r = store::write_json(store::data_path("a.json"), 1);
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(scratch::mode_of(store::data_path("a.json")), 0600u);
}

TEST_F(Store, FailedWritesKeepTheOldContentAndReportStorage) {
  // The parent "directory" is a file: creating it fails.
  write_raw(store::data_path("drafts"), "not a directory");
  auto r = store::write_json(store::data_path("drafts", "x.json"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Storage);
  ASSERT_TRUE(r.error().detail);
  EXPECT_FALSE(r.error().detail->empty());
  // The target is a non-empty directory: the rename fails and the temporary file is removed.
  std::filesystem::create_directories(store::data_path("cache", "inner"));
  r = store::write_json(store::data_path("cache"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Storage);
  EXPECT_TRUE(std::filesystem::is_directory(store::data_path("cache")));
  for (const auto& f : scratch::files_under(dir())) EXPECT_NE(f.extension(), ".tmp") << f;
}

TEST_F(Store, AShortWriteLeavesTheTargetAndNoTemporaryFile) {
  const auto path = store::data_path("accounts.json");
  ASSERT_TRUE(store::write_json(path, std::string("old")));
  // A file-size limit makes the write of the temporary file fail half-way (EFBIG).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store::write_json(path, std::string(5000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Storage);
  EXPECT_EQ(read_raw(path), "\"old\"");
  EXPECT_EQ(scratch::files_under(dir()).size(), 1u);
}

// What a write cut short by a crash leaves behind goes when it is older than the run; nothing else does.
TEST_F(Store, StaleTemporaryFilesAreRemovedFromTheWholeTree) {
  namespace fs = std::filesystem;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    fs::path path;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      {dir() / ("settings." + hex + ".tmp"), std::chrono::minutes(6), true},
      {dir() / "cache" / "a1" / "bodies" / "INBOX" / ("7." + hex + ".tmp"), std::chrono::minutes(60), true},
      {dir() / "drafts" / ("d1." + hex + ".tmp"), std::chrono::minutes(0), false},  // may be a write going on
      {dir() / "drafts" / "d1.json", std::chrono::minutes(60), false},
      {dir() / ("settings." + std::string(32, 'F') + ".tmp"), std::chrono::minutes(60), false},  // not ours
      {dir() / ("settings." + hex.substr(1) + ".tmp"), std::chrono::minutes(60), false},
      {dir() / (hex + ".tmp"), std::chrono::minutes(60), false},
      {dir() / "notes.tmp", std::chrono::minutes(60), false},
  };
  for (const auto& c : cases) {
    write_raw(c.path, "x");
    fs::last_write_time(c.path, now - c.age);
  }
  // A directory of that form and a link to an old temporary file outside are left alone.
  const auto elsewhere = scratch::new_root("quenlor-store-outside");
  ASSERT_FALSE(elsewhere.empty());
  scratch::remove_at_exit(elsewhere);
  const auto outside = elsewhere / ("x." + hex + ".tmp");
  write_raw(outside, "x");
  fs::last_write_time(outside, now - std::chrono::minutes(60));
  fs::create_directories(dir() / ("dir." + hex + ".tmp"));
  fs::create_symlink(outside, dir() / ("link." + hex + ".tmp"));

  EXPECT_EQ(store::remove_stale_temp(dir(), std::chrono::file_clock::to_sys(now)), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(dir() / ("link." + hex + ".tmp")));
  EXPECT_TRUE(fs::is_directory(dir() / ("dir." + hex + ".tmp")));
  EXPECT_EQ(store::remove_stale_temp(dir() / "missing", std::chrono::file_clock::to_sys(now)), 0u);
}

// Files restored from a backup keep the modes the backup gave them: a start makes every file of the tree
// 0600, however deep and whatever its mode, and leaves what links point to alone.
TEST_F(Store, MakePrivateGivesEveryFileOfTheTreeMode0600WithoutFollowingLinks) {
  namespace fs = std::filesystem;
  const struct {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {dir() / "settings.json", 0644},
      {dir() / "accounts.json", 0600},
      {dir() / "drafts" / "d1.json", 0666},
      {dir() / "cache" / "a1" / "bodies" / "INBOX" / "7.json", 0755},
      {dir() / "unfiled" / "a1" / "1-ab.eml", 0400},
      {dir() / "contacts.json.broken-20240101-000000", 0000},
  };
  for (const auto& c : cases) write_raw(c.path, "x", c.mode);
  // Links to a file and to a folder outside: neither they nor what they point to change.
  const auto elsewhere = scratch::new_root("quenlor-store-outside");
  ASSERT_FALSE(elsewhere.empty());
  scratch::remove_at_exit(elsewhere);
  write_raw(elsewhere / "shared.json", "x", 0644);
  write_raw(elsewhere / "folder" / "inner.json", "x", 0644);
  fs::create_symlink(elsewhere / "shared.json", dir() / "link.json");
  fs::create_symlink(elsewhere / "folder", dir() / "cache" / "linked");

  EXPECT_EQ(store::make_private(dir()), 5u);
  for (const auto& c : cases) EXPECT_EQ(scratch::mode_of(c.path), 0600u) << c.path;
  EXPECT_EQ(scratch::mode_of(elsewhere / "shared.json"), 0644u);
  EXPECT_EQ(scratch::mode_of(elsewhere / "folder" / "inner.json"), 0644u);
  EXPECT_EQ(store::make_private(dir()), 0u);  // nothing left to change
  EXPECT_EQ(store::make_private(dir() / "missing"), 0u);

  // A start does both in one walk: a stale temporary file goes (whatever its mode), the others become 0600.
  const auto now = fs::file_time_type::clock::now();
  const auto stale = dir() / ("settings." + store::random_hex32() + ".tmp");
  write_raw(stale, "x", 0644);
  fs::last_write_time(stale, now - std::chrono::minutes(60));
  write_raw(dir() / "contacts.json", "x", 0644);
  const auto tidied = store::tidy(dir(), std::chrono::file_clock::to_sys(now));
  EXPECT_EQ(tidied.removed, 1u);
  EXPECT_EQ(tidied.made_private, 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(scratch::mode_of(dir() / "contacts.json"), 0600u);
}

TEST_F(Store, ReadGivesAbsentForMissingUnreadableAndBrokenFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file; "<dir>": a directory
    bool present;
    bool reported;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, false},
      {"dir", "<dir>", false, false},
      {"empty", "", false, true},
      {"two values", R"({"theme":"dark"} {})", false, true},
      {"garbage after", R"({"theme":"dark"}x)", false, true},
      {"wrong type", R"({"theme":"blue"})", false, true},
      {"duplicate key", R"({"theme":"dark","theme":"light"})", false, true},
      {"blanks after", "{\"theme\":\"dark\"} \t\r\n", true, false},
      {"extra key", R"({"theme":"dark","more":[1,{}]})", true, false},
  };
  for (const auto& c : cases) {
    const auto path = store::data_path(std::string(c.name) + ".json");
    if (c.bytes && *c.bytes == "<dir>")
      std::filesystem::create_directories(path);
    else if (c.bytes)
      write_raw(path, *c.bytes);
    testing::internal::CaptureStderr();
    auto got = store::read_json<model::Settings>(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.has_value(), c.present) << c.name;
    if (got) {
      EXPECT_EQ(got->theme, model::Theme::Dark) << c.name;
    }
    if (c.reported) {
      EXPECT_EQ(err.rfind("[store] " + path.string() + ": ", 0), 0u) << c.name << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST_F(Store, ReportShowsNonUtf8PathBytesAsReplacementCharacters) {
  const auto path = store::data_path(std::string("bad\xff.json"));
  write_raw(path, "{");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store::read_json<model::Settings>(path));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad\xEF\xBF\xBD.json: "), std::string::npos) << err;
}

TEST_F(Store, ConcurrentWritersNeverMixAndReadersSeeWholeFiles) {
  const auto path = store::data_path("contacts.json");
  ASSERT_TRUE(store::write_json(path, std::vector<std::string>(50, "w0")));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = store::read_json<std::vector<std::string>>(path);
      if (!got || got->size() != 50 || std::count(got->begin(), got->end(), got->front()) != 50) ++bad;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 1; w <= 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i)
        if (!store::write_json(path, std::vector<std::string>(50, "w" + std::to_string(w)))) ++failed;
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(failed, 0);
  expect_clean_files(dir());
}

// ---- files that must not be lost ----

// What the kept-aside hook was told: the damaged file and where it was kept.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> g_told;
void note_kept(const std::filesystem::path& file, const std::filesystem::path& kept) {
  g_told.emplace_back(file, kept);
}
struct KeptAsideHook {
  KeptAsideHook() {
    g_told.clear();
    store::on_kept_aside(&note_kept);
  }
  ~KeptAsideHook() { store::on_kept_aside(nullptr); }
};

TEST_F(Store, AnUnparsableFileIsKeptAsideBeforeItIsReplaced) {
  using List = std::vector<model::Account>;
  const KeptAsideHook hook;
  const auto path = store::data_path("accounts.json");
  const std::string broken = R"([{"id":"a1","name":"A","email":"a@x","server":7}])";
  write_raw(path, broken);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::write_json_keeping(path, List{}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_raw(path), "[]");
  std::vector<std::filesystem::path> kept;
  for (const auto& f : scratch::files_under(dir()))
    if (f.filename().string().rfind("accounts.json.broken-", 0) == 0) kept.push_back(f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_raw(kept[0]), broken);
  EXPECT_EQ(err.rfind("[store] " + path.string() + ": could not be read (", 0), 0u) << err;
  EXPECT_NE(err.find("kept as " + kept[0].filename().string()), std::string::npos) << err;
  EXPECT_EQ(scratch::mode_of(path), 0600u);
  // The window is told of it too, and a readable file kept nothing to tell.
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_EQ(g_told[0].first, path);
  EXPECT_EQ(g_told[0].second, kept[0]);

  // A second broken file gets a second, distinct name within the same second.
  write_raw(path, "{");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::write_json_keeping(path, List{}));
  testing::internal::GetCapturedStderr();
  int count = 0;
  for (const auto& f : scratch::files_under(dir()))
    if (f.filename().string().rfind("accounts.json.broken-", 0) == 0) ++count;
  EXPECT_EQ(count, 2);
  ASSERT_EQ(g_told.size(), 2u);
  EXPECT_NE(g_told[1].second, g_told[0].second);
}

TEST_F(Store, ReadableOrMissingFilesAreReplacedWithoutKeepingAnything) {
  using List = std::vector<std::string>;
  const auto path = store::data_path("contacts.json");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::write_json_keeping(path, List{"a"}));
  ASSERT_TRUE(store::write_json_keeping(path, List{"b"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_raw(path), R"(["b"])");
  EXPECT_EQ(scratch::files_under(dir()).size(), 1u);
}

TEST_F(Store, AFileThatCannotBeKeptIsNotReplaced) {
  const KeptAsideHook hook;
  // A directory in the file's place cannot be linked or copied: the write is refused.
  const auto path = store::data_path("accounts.json");
  std::filesystem::create_directories(path / "x");
  testing::internal::CaptureStderr();
  auto r = store::write_json_keeping(path, std::vector<model::Account>{});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, error::Code::Storage);
  EXPECT_TRUE(std::filesystem::is_directory(path / "x"));
  EXPECT_NE(err.find("could not be kept aside"), std::string::npos) << err;
  EXPECT_TRUE(scratch::files_under(dir()).empty());
  EXPECT_TRUE(g_told.empty());
}

}  // namespace
