// Writing a received attachment to the place chosen in the save dialog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "shell/commands/commands.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp, which is removed with its contents afterwards;
// the error_code overload keeps TearDown from throwing when removal fails.
class ShellSave : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quenlor-shell-save-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl then holds the created path; a
    // null return fails the setup.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The file is read in binary mode so that bytes such as NUL compare exactly.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

using Kind = files::Picked::Kind;

// write_chosen's result converts to true on success and then holds whether a file was written; on
// failure, error() gives the reason.
TEST_F(ShellSave, WritesTheChosenLocalFileAndReplacesAnExistingOne) {
  const fs::path blank = dir_ / "mit leer.pdf";
  const fs::path existing = dir_ / "alt.txt";
  // The old content is longer than the new "neu", so any bytes left over from it would show in the
  // read.
  std::ofstream(existing) << "a much longer old content that must not survive";
  struct Case {
    std::optional<files::Picked> chosen;
    fs::path written;
    std::string data;
  } cases[] = {
      {files::Picked{Kind::Path, (dir_ / "neu.bin").string()}, dir_ / "neu.bin",
       std::string("\0\x01\xff", 3)},
      {files::Picked{Kind::Path, existing.string()}, existing, "neu"},
      // A file URL of this machine: its percent-encoded blank is a plain blank on disk.
      {files::Picked{Kind::Url, "file://" + dir_.string() + "/mit%20leer.pdf"}, blank, "%PDF"},
      {files::Picked{Kind::Url, "file://localhost" + dir_.string() + "/leer"}, dir_ / "leer", ""},
  };
  for (const auto& c : cases) {
    auto r = commands::write_chosen(c.chosen, c.data);
    ASSERT_TRUE(r) << c.written << ": " << r.error().text();
    EXPECT_TRUE(*r) << c.written;
    ASSERT_TRUE(fs::is_regular_file(c.written)) << c.written;
    EXPECT_EQ(read(c.written), c.data) << c.written;
  }
}

TEST_F(ShellSave, CancelledOrNotALocalFileWritesNothing) {
  // nullopt stands for a cancelled dialog; a file URL naming another host, and any other scheme,
  // both give success holding false.
  const std::optional<files::Picked> cases[] = {
      std::nullopt,
      files::Picked{Kind::Url, "file://mailhost" + dir_.string() + "/x.txt"},
      files::Picked{Kind::Url, "sftp://localhost" + dir_.string() + "/x.txt"},
      files::Picked{Kind::Url, "trash:///x.txt"},
  };
  for (const auto& c : cases) {
    auto r = commands::write_chosen(c, "data");
    ASSERT_TRUE(r) << (c ? c->text : "cancelled");
    EXPECT_FALSE(*r) << (c ? c->text : "cancelled");
  }
  // The directory must stay empty, so no case created anything, not even an empty file.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Failures come back as Code::Storage, and the detail holds the system's message with its error
// number, 2 for a missing folder and 21 for a directory.
TEST_F(ShellSave, AFailedWriteIsStorageWithTheSystemsText) {
  auto missing = commands::write_chosen(files::Picked{Kind::Path, (dir_ / "fehlt" / "a.txt").string()}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::Code::Storage);
  EXPECT_EQ(missing.error().detail, std::optional<std::string>("No such file or directory (os error 2)"));

  auto directory = commands::write_chosen(files::Picked{Kind::Path, dir_.string()}, "x");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, error::Code::Storage);
  EXPECT_EQ(directory.error().detail, std::optional<std::string>("Is a directory (os error 21)"));
}

}  // namespace
