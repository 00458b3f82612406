/*
 * Tests the drafts store: which local files a draft may carry, how a save filters and writes a
 * draft, how pending drafts are listed, removed and named. The allowed set lives in
 * drafts::ALLOWED and is filled only by a pick or by reading stored drafts through pending(), so
 * the tests check is_allowed before and after those calls. The fixture points store::ROOT at one
 * temporary data directory for the whole suite, and each test starts with that directory empty and
 * the allowed set reset, as at a new program start.
 */
#include "store/drafts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "store/store.h"

namespace fs = std::filesystem;
using model::Draft;
using model::OutgoingAttachment;

namespace {

class Drafts : public ::testing::Test {
 protected:
  // mkdtemp makes a directory with a unique name; base_ and store::ROOT stay the same for every
  // test in the suite, so SetUp empties the two folders instead of making new ones.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "drafts-test-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    fs::create_directory(base_ / "data");
    fs::create_directory(base_ / "files");
    store::ROOT.set(base_ / "data");
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Only the entries inside "data" and "files" are removed, so the root that store::ROOT points at
  // keeps existing between tests.
  void SetUp() override {
    for (const fs::path& dir : {base_ / "data", base_ / "files"})
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    restart();
  }
  // What a new start of the program sees: no path allowed yet.
  static void restart() {
    // ALLOWED.paths is shared state guarded by its mutex; resetting it under the lock leaves
    // nothing allowed, which is what each test expects until it picks or lists drafts.
    std::lock_guard g(drafts::ALLOWED.mutex);
    drafts::ALLOWED.paths.reset();
  }
  // Creates the file under the suite's "files" folder and returns its full path as a string, the
  // form that pick and is_allowed take.
  static std::string make_file(const std::string& name, const std::string& content) {
    const fs::path p = base_ / "files" / name;
    std::ofstream(p) << content;
    return p.string();
  }
  static fs::path dir() { return base_ / "data" / "drafts"; }
  // Every draft made here has account "acc" and subject "s"; only the id and the attachments vary.
  static Draft draft(std::string id, std::vector<OutgoingAttachment> atts = {}) {
    Draft d;
    d.id = std::move(id);
    d.account_id = "acc";
    d.subject = "s";
    d.attachments = std::move(atts);
    return d;
  }
  static inline fs::path base_;
};

// A local attachment: a path and no source, which restrict and save drop unless the path is
// allowed.
OutgoingAttachment local(const std::string& path) {
  return OutgoingAttachment{"f", 1, path, std::nullopt};
}
// An attachment with a source and no path; the tests expect it to survive every filter because it
// names no local file.
OutgoingAttachment received() {
  return OutgoingAttachment{"r.pdf", 5, std::nullopt, model::AttachmentSource{"acc", "INBOX", 7, 0}};
}

// ---- the gate ----

TEST_F(Drafts, NothingIsAllowedBeforeTheUserPicks) {
  const std::string secret = make_file("id_rsa", "key");
  EXPECT_FALSE(drafts::is_allowed(secret));
  EXPECT_FALSE(drafts::is_allowed(""));
  // Of the three attachments only received() is kept: both local paths are dropped, since nothing
  // was picked, so the one left has no path.
  std::vector<OutgoingAttachment> atts = {local(secret), local("/etc/passwd"), received()};
  drafts::restrict(atts);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_FALSE(atts[0].path);
}

TEST_F(Drafts, PickKeepsRegularFilesAndAllowsExactlyThose) {
  const std::string a = make_file("Bericht.pdf", "12345");
  const std::string other = make_file("other.txt", "x");
  const fs::path link = base_ / "files" / "link.pdf";
  fs::create_symlink(a, link);
  // pick gets a directory, a missing path, a regular file and a symlink to that file; only the
  // last two come back, the link under its own name and path but with the target's size of 5
  // bytes.
  const auto got =
      drafts::pick({(base_ / "files").string(), (base_ / "files" / "missing").string(), a, link});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (OutgoingAttachment{"Bericht.pdf", 5, a, std::nullopt}));
  EXPECT_EQ(got[1], (OutgoingAttachment{"link.pdf", 5, link.string(), std::nullopt}));  // the link's own name

  EXPECT_TRUE(drafts::is_allowed(a));
  EXPECT_TRUE(drafts::is_allowed(link.string()));
  EXPECT_FALSE(drafts::is_allowed(other));                       // a neighbour stays out
  EXPECT_FALSE(drafts::is_allowed((base_ / "files").string()));  // the directory was not picked
  EXPECT_FALSE(drafts::is_allowed((base_ / "files" / "missing").string()));

  // the same path by its components; a detour through ".." is another path
  const std::string dir = (base_ / "files").string();
  // Paths are compared after lexical normalisation: a doubled slash and "." match the picked path,
  // while ".." is not resolved and a different letter case is another path.
  EXPECT_TRUE(drafts::is_allowed(dir + "//Bericht.pdf"));
  EXPECT_TRUE(drafts::is_allowed(dir + "/./Bericht.pdf"));
  EXPECT_FALSE(drafts::is_allowed(dir + "/../files/Bericht.pdf"));
  EXPECT_FALSE(drafts::is_allowed(dir + "/bericht.pdf"));
}

TEST_F(Drafts, PickOfNonUtf8Names) {
  const std::string bad_dir = (base_ / "files" / "d\xff").string();
  fs::create_directory(bad_dir);
  std::ofstream(bad_dir + "/x.txt") << "ab";
  const std::string bad_name = make_file("n\xfe.txt", "abc");
  // Both names contain bytes that are not UTF-8: pick returns no attachment for them, yet marks
  // both as allowed.
  const auto got = drafts::pick({bad_dir + "/x.txt", bad_name});
  // a path that is not UTF-8 is never attached, but the user did pick it
  ASSERT_EQ(got.size(), 0u);
  EXPECT_TRUE(drafts::is_allowed(bad_dir + "/x.txt"));
  EXPECT_TRUE(drafts::is_allowed(bad_name));
}

TEST_F(Drafts, SaveStoresOnlyAllowedLocalFilesAndLeavesTheCallersDraft) {
  const std::string picked = make_file("picked.txt", "x");
  const std::string foreign = make_file("foreign.txt", "y");
  drafts::pick({picked});
  // Of three attachments, the unpicked local one is to be dropped on save; the caller's draft must
  // still hold all three and an updated_at of 0, so save works on its own copy.
  const Draft d = draft("d1", {local(picked), local(foreign), received()});
  ASSERT_TRUE(drafts::save(d).ok());
  EXPECT_EQ(d.attachments.size(), 3u);
  EXPECT_EQ(d.updated_at, 0);

  // The stored copy keeps the allowed attachments in their order, gets an updated_at above zero
  // and a file mode of 0600.
  const auto stored = store::read_json<Draft>(drafts::file("d1"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->attachments.size(), 2u);
  EXPECT_EQ(stored->attachments[0].path, picked);
  EXPECT_EQ(stored->attachments[1], received());
  EXPECT_GT(stored->updated_at, 0);
  EXPECT_EQ(fs::status(drafts::file("d1")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Drafts, AllowedSurvivesARestartOnlyThroughAStoredDraft) {
  const std::string picked = make_file("picked.txt", "x");
  drafts::pick({picked});
  ASSERT_TRUE(drafts::save(draft("d1", {local(picked)})).ok());
  // After the restart the allowed set is empty again, so saving d2 drops its attachment; pending()
  // then reads d1 and d2, and d1's stored path makes the picked file allowed once more.
  restart();
  EXPECT_FALSE(drafts::is_allowed(picked));
  // a draft from the interface cannot bring it back before the stored drafts were read
  ASSERT_TRUE(drafts::save(draft("d2", {local(picked)})).ok());
  EXPECT_TRUE(store::read_json<Draft>(drafts::file("d2"))->attachments.empty());

  const auto listed = drafts::pending();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(drafts::is_allowed(picked));
}

TEST_F(Drafts, PendingNewestFirstWhateverTheFileNames) {
  ASSERT_TRUE(drafts::save(draft("old")).ok());
  ASSERT_TRUE(drafts::save(draft("new")).ok());
  // saved a minute apart
  Draft older = store::read_json<Draft>(drafts::file("old")).value();
  // The draft "old" is given an updated_at 60000 less than that of "new" and written back, so the
  // order below comes from updated_at and not from the order of the saves.
  older.updated_at = store::read_json<Draft>(drafts::file("new"))->updated_at - 60000;
  ASSERT_TRUE(store::write_json(drafts::file("old"), older).ok());
  // a valid draft under any other name counts; a broken one is reported and skipped; a file left by a save
  // cut short before its rename is not a second draft
  Draft renamed = draft("other");
  renamed.updated_at = 5;
  { std::ofstream(dir() / "renamed.txt") << json::write(renamed); }
  { std::ofstream(dir() / "broken.json") << "{"; }
  { std::ofstream(dir() / ("new.0123456789abcdef0123456789abcdef.tmp")) << json::write(draft("new")); }
  fs::create_directory(dir() / "sub.json");

  testing::internal::CaptureStderr();
  const auto listed = drafts::pending();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> ids;
  for (const auto& d : listed) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "other"}));
  // The log line for the broken file starts with "[store] " and names broken.json, and the file
  // itself is left in place.
  EXPECT_EQ(err.find("[store] "), 0u) << err;
  EXPECT_NE(err.find("broken.json: "), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir() / "broken.json"));
}

// All four drafts share updated_at 42, so the expected order is the directory's own order as
// directory_iterator lists it: pending() must keep it for equal times.
TEST_F(Drafts, PendingKeepsDirectoryOrderForEqualTimes) {
  fs::create_directories(dir());
  for (const char* id : {"a", "b", "c", "d"}) {
    Draft d = draft(id);
    d.updated_at = 42;
    std::ofstream(drafts::file(id)) << json::write(d);
  }
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(dir())) listing.push_back(e.path().stem().string());
  std::vector<std::string> ids;
  for (const auto& d : drafts::pending()) ids.push_back(d.id);
  EXPECT_EQ(ids, listing);
}

TEST_F(Drafts, PendingWithoutADirectoryIsEmpty) {
  EXPECT_TRUE(drafts::pending().empty());
}

TEST_F(Drafts, Remove) {
  // Removing a draft that was never saved fails with a Storage error carrying the system's text
  // for a missing file.
  auto missing = drafts::remove("never-saved");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            error::MailError(error::Code::Storage, "No such file or directory (os error 2)"));

  ASSERT_TRUE(drafts::save(draft("x")).ok());
  EXPECT_TRUE(drafts::remove("x").ok());
  EXPECT_FALSE(fs::exists(drafts::file("x")));

  // A directory with nested contents at a draft's path is removed whole by remove.
  fs::create_directories(drafts::file("dir") / "inner");
  EXPECT_TRUE(drafts::remove("dir").ok());
  EXPECT_FALSE(fs::exists(drafts::file("dir")));
}

TEST_F(Drafts, PickAttachmentsThroughTheDialog) {
  using K = files::Picked::Kind;
  // A dialog that returns nullopt yields an empty list, which writes as the JSON "[]".
  EXPECT_TRUE(drafts::pick_attachments([] { return std::nullopt; }).empty());
  EXPECT_EQ(json::write(drafts::pick_attachments([] { return std::nullopt; })), "[]");

  const std::string a = make_file("Gr\u00FC\u00DFe 1.txt", "hi");
  const std::string b = make_file("b.txt", "bye!");
  // The file URL is percent-decoded to the UTF-8 name of file a, the https URL is dropped and the
  // plain path kept; both remaining files become allowed.
  const auto got = drafts::pick_attachments([&] {
    return std::vector<files::Picked>{
        {K::Url, "file://" + (base_ / "files").string() + "/Gr%C3%BC%C3%9Fe%201.txt"},
        {K::Url, "https://example.org/x.txt"},
        {K::Path, b}};
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (OutgoingAttachment{"Gr\u00FC\u00DFe 1.txt", 2, a, std::nullopt}));
  EXPECT_EQ(got[1], (OutgoingAttachment{"b.txt", 4, b, std::nullopt}));
  EXPECT_TRUE(drafts::is_allowed(a));
  EXPECT_TRUE(drafts::is_allowed(b));
}

TEST_F(Drafts, IdsNeverLeaveTheDraftsDirectory) {
  // Whatever the id, including ".." segments or an empty string, the resulting file lies directly
  // in the drafts directory.
  EXPECT_EQ(drafts::file("../../etc/passwd").parent_path(), dir());
  EXPECT_EQ(drafts::file("").parent_path(), dir());
}

TEST_F(Drafts, SaveFailureIsLoggedAndReturned) {
  fs::create_directories(dir());
  // A directory at the draft's path makes the save fail with the system's "Is a directory" text,
  // logged with the "[drafts] " prefix, and the directory stays.
  fs::create_directory(drafts::file("blocked"));  // a directory cannot be replaced by a file
  testing::internal::CaptureStderr();
  auto saved = drafts::save(draft("blocked"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), error::MailError(error::Code::Storage, "Is a directory (os error 21)"));
  EXPECT_EQ(err.find("[drafts] "), 0u) << err;
  EXPECT_TRUE(fs::is_directory(drafts::file("blocked")));
}

}  // namespace
