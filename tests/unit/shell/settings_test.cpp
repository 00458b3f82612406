// The settings commands through the dispatcher: the bare settings record, launch at login changed before the
// file is written, launch-at-login failures only on standard error, and a settings file that cannot be
// written (like a draft that cannot be) rejecting the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "dispatch_call.h"
#include "records/json.h"
#include "shell/commands/dispatch.h"
#include "store/drafts.h"
#include "store/settings.h"
#include "store_scratch.h"

namespace {

using scratch::read_raw;
using scratch::write_raw;

struct Reply {
  bool ok = false;
  std::string text;
  std::string err;  // standard error while the command ran
};

Reply call(const std::string& name, const std::string& args_json,
           commands::Desktop& desktop = shelltest::quiet_desktop()) {
  testing::internal::CaptureStderr();
  shelltest::Answer a = shelltest::call_command(name, args_json, std::chrono::seconds(10), desktop);
  Reply r;
  r.err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.known && a.answered) << name;
  r.ok = a.ok;
  r.text = a.text;
  return r;
}

constexpr const char* kDefaults =
    R"({"theme":"system","conversations":true,"autostart":false,"closeToTray":true})";

using ShellSettings = scratch::Root;

TEST_F(ShellSettings, GetAnswersTheDefaultsForEveryUnusableFile) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* logged;
  } cases[] = {{nullptr, ""}, {"{}", ""}, {"{\"theme\":", "[store] "}};
  for (const auto& c : cases) {
    std::filesystem::remove(settings::path());
    if (c.file) write_raw(settings::path(), c.file);
    auto r = call("settings_get", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, kDefaults) << (c.file ? c.file : "no file");
    if (*c.logged) {
      EXPECT_EQ(r.err.rfind(c.logged, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ShellSettings, AFailingLaunchAtLoginIsLoggedAndTheRequestedValueStillStored) {
  shelltest::FakeDesktop desktop;
  desktop.answer_autostart("Not a directory");
  for (const char* value : {"true", "false"}) {
    auto r = call("settings_set", std::string(R"({"patch":{"autostart":)") + value + "}}", desktop);
    EXPECT_TRUE(r.ok);
    const std::string expected = std::string(R"({"theme":"system","conversations":true,"autostart":)") +
                                 value + R"(,"closeToTray":true})";
    EXPECT_EQ(r.text, expected);
    EXPECT_EQ(read_raw(settings::path()), expected);
    EXPECT_EQ(r.err, "[autostart] Not a directory\n");
  }
  // The switch went to the desktop each time, and the window kept following the stored theme.
  EXPECT_EQ(desktop.asked(),
            (std::vector<std::string>{"autostart on", "theme system", "autostart off", "theme system"}));
}

TEST_F(ShellSettings, APatchWithoutTheSwitchLeavesLaunchAtLoginAlone) {
  shelltest::FakeDesktop desktop;
  // An empty patch writes the current settings back (the defaults when there was no file).
  auto empty = call("settings_set", R"({"patch":{}})", desktop);
  EXPECT_EQ(empty.text, kDefaults);
  EXPECT_EQ(read_raw(settings::path()), kDefaults);
  EXPECT_EQ(empty.err, "");

  auto theme =
      call("settings_set", R"({"patch":{"theme":"dark","closeToTray":false,"autostart":null}})", desktop);
  EXPECT_EQ(theme.text, R"({"theme":"dark","conversations":true,"autostart":false,"closeToTray":false})");
  EXPECT_EQ(theme.err, "");
  EXPECT_EQ(call("settings_get", "{}").text, theme.text);

  auto bad = call("settings_set", R"({"patch":{"theme":"blue"}})", desktop);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text.rfind("invalid args `patch` for command `settings_set`: unknown variant `blue`", 0), 0u)
      << bad.text;
  EXPECT_EQ(call("settings_get", "{}").text, theme.text);
  // No launch-at-login change reached the desktop; the theme did, and a patch that did not decode did
  // nothing.
  EXPECT_EQ(desktop.asked(), (std::vector<std::string>{"theme system", "theme dark"}));
}

// A full disk: a small tmpfs mounted over the data root and filled up. Both saves are rejected with the
// storage error (the interface tells the user from it), the files keep what they held, and nothing is left
// behind; once there is room again the replies are the usual ones.
TEST_F(ShellSettings, OnAFullDiskSavesAreRejectedWithTheStorageErrorAndTheOldFilesStay) {
  if (::mount("tmpfs", dir().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir()};
  model::SettingsPatch dark;
  dark.theme = model::Theme::Dark;
  ASSERT_TRUE(settings::set(dark).ok());
  model::Draft draft;
  draft.id = "d1";
  draft.account_id = "a1";
  draft.subject = "old";
  ASSERT_TRUE(drafts::save(draft).ok());
  const std::string old_settings = read_raw(settings::path());
  const std::string old_draft = read_raw(drafts::file("d1"));

  const auto filler = dir() / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  constexpr const char* kFull =
      R"x({"ok":false,"error":"storage","detail":"No space left on device (os error 28)"})x";
  auto set = call("settings_set", R"({"patch":{"theme":"light"}})");
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.text, kFull);
  EXPECT_EQ(set.err.rfind("[settings] No space left on device", 0), 0u) << set.err;
  const std::string draft_args = R"({"draft":{"id":"d1","accountId":"a1","subject":"new"}})";
  auto save = call("drafts_save_local", draft_args);
  EXPECT_FALSE(save.ok);
  EXPECT_EQ(save.text, kFull);
  EXPECT_EQ(save.err.rfind("[drafts] No space left on device", 0), 0u) << save.err;

  EXPECT_EQ(read_raw(settings::path()), old_settings);
  EXPECT_EQ(read_raw(drafts::file("d1")), old_draft);
  EXPECT_EQ(call("settings_get", "{}").text,
            R"({"theme":"dark","conversations":true,"autostart":false,"closeToTray":true})");
  EXPECT_EQ(scratch::files_under(dir()).size(), 3u);  // settings, the draft and the filler: no temporary file

  std::filesystem::remove(filler);
  set = call("settings_set", R"({"patch":{"theme":"light"}})");
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.text, R"({"theme":"light","conversations":true,"autostart":false,"closeToTray":true})");
  save = call("drafts_save_local", draft_args);
  EXPECT_TRUE(save.ok);
  EXPECT_EQ(save.text, "null");
  EXPECT_NE(read_raw(drafts::file("d1")).find(R"("subject":"new")"), std::string::npos);
}

}  // namespace
