// The window's dropped files: what the interface receives in "file-drop".
#include <glib.h>
#include <gtest/gtest.h>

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
