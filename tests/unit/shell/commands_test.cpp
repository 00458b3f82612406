// The commands that reach the desktop, run through the dispatcher against a fake desktop: what each asks of
// the desktop and what the call answers. This program links the command layer without GTK or WebKit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dispatch_call.h"
#include "fake_desktop.h"
#include "net/runtime.h"
#include "shell/commands/commands.h"
#include "shell/commands/dispatch.h"

namespace {

namespace fs = std::filesystem;
using Asked = std::vector<std::string>;

std::string reply(shelltest::FakeDesktop& desktop, const std::string& name, const std::string& args) {
  shelltest::Answer a = shelltest::call_command(name, args, std::chrono::seconds(20), desktop);
  EXPECT_TRUE(a.known && a.answered && a.ok) << name << ": " << a.text;
  return a.text;
}

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quenlor-shell-commands-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  shelltest::FakeDesktop desktop_;
};

TEST_F(ShellCommands, WindowLinkAndHandlerCommandsReachTheDesktop) {
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
    Asked asked;
  } cases[] = {
      {"set_unread", R"({"count":3})", "null", {"unread 3"}},
      {"set_unread", R"({"count":0})", "null", {"unread 0"}},
      {"announce", R"({"text":"Nachricht gesendet","alert":false})", "null", {"announce Nachricht gesendet"}},
      {"announce",
       R"({"text":"Ungültige Adresse: heck","alert":true})",
       "null",
       {"alert Ungültige Adresse: heck"}},
      {"open_external", R"({"url":"https://example.org/a?b=1"})", "null", {"open https://example.org/a?b=1"}},
      {"is_default_mail_client", "{}", "false", {"is default"}},
      {"make_default_mail_client", "{}", "true", {"make default"}},
  };
  for (const auto& c : cases) {
    shelltest::FakeDesktop desktop;
    EXPECT_EQ(reply(desktop, c.name, c.args), c.reply) << c.name;
    EXPECT_EQ(desktop.asked(), c.asked) << c.name;
  }
}

// The message dialog gets the caller's texts; the call answers with the button the user chose.
TEST_F(ShellCommands, ConfirmAnswersWithTheUsersChoice) {
  const std::string args = R"({"text":"Konto entfernen?","ok":"Entfernen","cancel":"Abbrechen"})";
  desktop_.answer_confirm(true);
  EXPECT_EQ(reply(desktop_, "confirm", args), "true");
  desktop_.answer_confirm(false);
  EXPECT_EQ(reply(desktop_, "confirm", args), "false");
  EXPECT_EQ(desktop_.asked(), (Asked{"confirm Konto entfernen?|Entfernen|Abbrechen",
                                     "confirm Konto entfernen?|Entfernen|Abbrechen"}));
}

// The chosen files become attachments with their names and sizes; URLs of this machine count as files,
// others are dropped, and a cancelled dialog is an empty list.
TEST_F(ShellCommands, PickedFilesBecomeAttachments) {
  std::ofstream(dir_ / "Bericht 1.pdf") << "%PDF-1.7";
  desktop_.answer_open_files(std::vector<files::Picked>{
      {files::Picked::Kind::Path, (dir_ / "Bericht 1.pdf").string()},
      {files::Picked::Kind::Url, "sftp://host/x.txt"},
  });
  const std::string picked = reply(desktop_, "mail_pick_attachments", "{}");
  EXPECT_NE(picked.find(R"("filename":"Bericht 1.pdf")"), std::string::npos) << picked;
  EXPECT_NE(picked.find(R"("size":8)"), std::string::npos) << picked;
  EXPECT_EQ(picked.find("x.txt"), std::string::npos) << picked;

  desktop_.answer_open_files(std::nullopt);
  EXPECT_EQ(reply(desktop_, "mail_pick_attachments", "{}"), "[]");
  EXPECT_EQ(desktop_.asked(), (Asked{"open files", "open files"}));
}

// The save dialog suggests the safe file name; the bytes land where the user chose, and nothing is written
// when the user cancels.
TEST_F(ShellCommands, SaveDialogSuggestsTheSafeNameAndWritesTheChoice) {
  auto save = [&](mime::Attachment a) {
    return net::block_on(commands::save_dialog(desktop_, std::move(a)));
  };
  const fs::path target = dir_ / "chosen.txt";
  desktop_.answer_save(files::Picked{files::Picked::Kind::Path, target.string()});
  auto written = save(mime::Attachment{"../etc/pass:wd.txt", "text/plain", "inhalt"});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(*written);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inhalt");

  desktop_.answer_save(std::nullopt);
  auto cancelled = save(mime::Attachment{"b.txt", "text/plain", "x"});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  const Asked asked = desktop_.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "save " + files::safe_filename("../etc/pass:wd.txt"));
  EXPECT_EQ(asked[0].find('/'), std::string::npos) << asked[0];
  EXPECT_EQ(asked[1], "save b.txt");
}

// A hidden name is never proposed: the dialog may start in the home folder, where it would replace a dot
// file.
TEST(ShellSaveName, SuggestedNameIsNeverHidden) {
  struct Case {
    const char* attachment;
    const char* suggested;
  } cases[] = {
      {".bashrc", "bashrc"},         {"../.profile", "profile"}, {". .ssh", "ssh"},
      {".hidden.pdf", "hidden.pdf"}, {"...", "anhang"},          {".", "anhang"},
      {"report.pdf", "report.pdf"},  {"a.b.c", "a.b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::suggested_name(c.attachment), c.suggested) << c.attachment;
}

}  // namespace
