// The window's dropped files (what the interface receives in "file-drop") and its remembered geometry.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/window.h"
#include "store/drafts.h"

namespace {

namespace fs = std::filesystem;

class ShellFileDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quenlor-drop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "a b.txt") << "hello";
    std::ofstream(dir_ / "z.pdf") << "%PDF";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string uri(const std::string& name) const {
    gchar* u = g_filename_to_uri((dir_ / name).c_str(), nullptr, nullptr);
    std::string out = u;
    g_free(u);
    return out;
  }

  fs::path dir_;
};

TEST_F(ShellFileDrop, EnterAndLeaveCarryNoFiles) {
  EXPECT_EQ(window::file_drop_payload("enter"), R"({"phase":"enter","files":[]})");
  EXPECT_EQ(window::file_drop_payload("leave"), R"({"phase":"leave","files":[]})");
}

TEST_F(ShellFileDrop, DropKeepsOnlyLocalRegularFilesInOrderAndAllowsThem) {
  const std::string a = (dir_ / "a b.txt").string();
  const std::string z = (dir_ / "z.pdf").string();
  EXPECT_FALSE(drafts::is_allowed(z));
  const std::string payload = window::file_drop_payload(
      "drop", {uri("z.pdf"), uri("folder"), "https://example.org/a.txt", uri("a b.txt"), uri("missing.txt")});
  EXPECT_EQ(payload, R"({"phase":"drop","files":[{"filename":"z.pdf","size":4,"path":")" + z +
                         R"("},{"filename":"a b.txt","size":5,"path":")" + a + R"("}]})");
  // Dropped files may now be sent as attachments; the folder was not picked.
  EXPECT_TRUE(drafts::is_allowed(z));
  EXPECT_TRUE(drafts::is_allowed(a));
  EXPECT_FALSE(drafts::is_allowed((dir_ / "folder").string()));
}

TEST_F(ShellFileDrop, DroppingOnlyFoldersGivesAnEmptyList) {
  EXPECT_EQ(window::file_drop_payload("drop", {uri("folder"), uri("")}), R"({"phase":"drop","files":[]})");
}

}  // namespace

namespace {

// The window's remembered geometry: a position is written only where the platform reported one, and a kept
// text without one still gives the size.
TEST(WindowGeometry, PositionKeptOnlyWhereReported) {
  window::Geometry unplaced;
  unplaced.width = 1500;
  unplaced.height = 900;
  unplaced.known = true;
  const std::string text = window::geometry_text(unplaced);
  EXPECT_EQ(text.find("\"x\""), std::string::npos) << text;
  const auto back = window::geometry_from_text(text);
  EXPECT_TRUE(back.known);
  EXPECT_FALSE(back.positioned);
  EXPECT_EQ(back.width, 1500);
  EXPECT_EQ(back.height, 900);

  auto placed = unplaced;
  placed.x = 40;
  placed.y = -20;
  placed.positioned = true;
  const auto again = window::geometry_from_text(window::geometry_text(placed));
  EXPECT_TRUE(again.positioned);
  EXPECT_EQ(again.x, 40);
  EXPECT_EQ(again.y, -20);

  EXPECT_FALSE(window::geometry_from_text(R"({"main":{"x":1,"y":2}})").known);
  EXPECT_FALSE(window::geometry_from_text("not json").known);
}

}  // namespace

namespace {

// A write of the geometry cut short by a kill leaves its temporary file beside the kept one: the start
// removes those of earlier runs (changed before it began) and nothing else.
TEST(WindowGeometry, TemporariesOfEarlierWritesAreRemovedAtStart) {
  std::string tmpl = (fs::temp_directory_path() / "quenlor-state-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    bool earlier;  // changed before the start
    bool removed;
  };
  const Case cases[] = {
      {"window-state.json.Xy12Zq", true, true},                             // an older build's (GLib's)
      {"window-state.0123456789abcdef0123456789abcdef.tmp", true, true},    // the store's
      {"window-state.json.Ab34Cd", false, false},                           // a write under way now
      {"window-state.0123456789abcdef0123456789abcdee.tmp", false, false},  // the same
      {"window-state.json", true, false},
      {"window-state.json.Xy12Z", true, false},
      {"window-state.json.Xy12Zq7", true, false},
      {"window-state.json.Xy-2Zq", true, false},
      {"settings.json.Xy12Zq", true, false},
      {"settings.0123456789abcdef0123456789abcdef.tmp", true, false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "{}";
    const auto at = c.earlier ? now - std::chrono::hours(1) : now + std::chrono::hours(1);
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const struct timespec times[2] = {{since / 1'000'000'000, since % 1'000'000'000},
                                      {since / 1'000'000'000, since % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
  }
  fs::create_directory(dir / "window-state.json.Dir123");  // not a file
  fs::last_write_time(dir / "window-state.json.Dir123",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));

  EXPECT_EQ(window::remove_state_leftovers(dir.string(), now), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "window-state.json.Dir123"));
  EXPECT_EQ(window::remove_state_leftovers((dir / "missing").string(), now), 0u);
  fs::remove_all(dir);
}

}  // namespace
