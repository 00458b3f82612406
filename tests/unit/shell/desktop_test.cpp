// Desktop helpers: locale choice, unread tooltip, origin rules, the Exec argument of desktop entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/bridge.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/desktop_entry.h"
#include "shell/desktop/dialogs.h"

namespace {

// The cases show that "de", "DE" and "de_AT.UTF-8" count as German, and so does a null locale,
// while "en_US", "C", "fr", a lone "d" and the empty string do not.
TEST(ShellDesktop, GermanForDeLocalesAndWhenUnknown) {
  struct Case {
    const char* locale;
    bool german;
  } cases[] = {{"de_AT.UTF-8", true}, {"DE", true},  {"de", true}, {nullptr, true}, {"en_US", false},
               {"C", false},          {"fr", false}, {"d", false}, {"", false}};
  // The locale is streamed into the failure message, with "(none)" for null, so a failing case can
  // be told apart from the others.
  for (const auto& c : cases)
    EXPECT_EQ(desktop::locale_is_german(c.locale), c.german) << (c.locale ? c.locale : "(none)");
}

TEST(ShellDesktop, UnreadTooltip) {
  // LC_ALL is set with overwrite flag 1 so the tooltip follows German here; the unsetenv at the
  // end keeps the setting from reaching later tests in the same process.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(desktop::unread_tooltip(0), "Quenlor Mail");
  // Zero and negative counts both give the bare program name; only a positive count adds the en
  // dash, the number and the word.
  EXPECT_EQ(desktop::unread_tooltip(-3), "Quenlor Mail");
  EXPECT_EQ(desktop::unread_tooltip(12), "Quenlor Mail \u2013 12 ungelesen");
  setenv("LC_ALL", "en_US.UTF-8", 1);
  // The same count in English changes only the trailing word.
  EXPECT_EQ(desktop::unread_tooltip(12), "Quenlor Mail \u2013 12 unread");
  unsetenv("LC_ALL");
}

// The app's own scheme is accepted in either case, and about:srcdoc is accepted bare or with a
// fragment; every other about: document and every other scheme is refused.
TEST(ShellDesktop, OnlyTheInterfaceOriginAndInlineDocumentsAreAppAddresses) {
  EXPECT_TRUE(desktop::is_app_url("quenlor://localhost/index.html"));
  EXPECT_TRUE(desktop::is_app_url("QUENLOR://localhost/"));
  EXPECT_TRUE(desktop::is_app_url("about:srcdoc"));
  EXPECT_TRUE(desktop::is_app_url("about:srcdoc#cover"));
  // a message's link to another about: document would take its frame off the message
  EXPECT_FALSE(desktop::is_app_url("about:blank"));
  EXPECT_FALSE(desktop::is_app_url("about:blank#cover"));
  // A query after srcdoc is refused although a fragment is accepted.
  EXPECT_FALSE(desktop::is_app_url("about:srcdoc?x"));
  EXPECT_FALSE(desktop::is_app_url("about:"));
  EXPECT_FALSE(desktop::is_app_url("data:text/html,x"));
  EXPECT_FALSE(desktop::is_app_url("javascript:alert(1)"));
  EXPECT_FALSE(desktop::is_app_url("http://localhost/"));
  EXPECT_FALSE(desktop::is_app_url("https://example.org/"));
  EXPECT_FALSE(desktop::is_app_url("file:///etc/passwd"));
  EXPECT_FALSE(desktop::is_app_url("mailto:a@b"));
  EXPECT_FALSE(desktop::is_app_url("not a url"));

  // The bridge takes calls only from the exact origin.
  EXPECT_TRUE(bridge::is_own_origin("quenlor://localhost/"));
  // A path or query after the origin does not matter, but a longer host, a user part, a port or
  // another scheme each fail.
  EXPECT_TRUE(bridge::is_own_origin("quenlor://localhost/settings?x=1"));
  EXPECT_FALSE(bridge::is_own_origin("quenlor://localhost.evil/"));
  EXPECT_FALSE(bridge::is_own_origin("quenlor://user@localhost/"));
  EXPECT_FALSE(bridge::is_own_origin("quenlor://localhost:8080/"));
  EXPECT_FALSE(bridge::is_own_origin("about:blank"));
  EXPECT_FALSE(bridge::is_own_origin("http://localhost/"));
  // A null origin is accepted as input and answers false.
  EXPECT_FALSE(bridge::is_own_origin(nullptr));
}

TEST(ShellDesktop, ExecArgumentIsQuotedThenEscapedAsAStringValue) {
  EXPECT_EQ(desktop_entry::exec_argument("/opt/Quenlor Mail/quenlor-mail"),
            "\"/opt/Quenlor Mail/quenlor-mail\"");
  EXPECT_EQ(desktop_entry::exec_argument(R"(/a"b$c`d\e%f)"), R"("/a\\"b\\$c\\`d\\\\e%%f")");
  // Newline, tab and carriage return come out as the two-character escapes \n, \t and \r rather
  // than as raw control characters.
  EXPECT_EQ(desktop_entry::exec_argument("/a\nb\tc\rd"), R"("/a\nb\tc\rd")");
}

// With "/" as home in the first call, the download folder wins whenever it names an existing
// directory.
TEST(ShellDesktop, SaveDialogStartsInTheDownloadFolderElseHome) {
  const std::string home = std::filesystem::temp_directory_path().string();
  const std::string missing = home + "/quenlor-no-such-folder";
  EXPECT_EQ(dialogs::save_folder(home.c_str(), "/"), home);
  // A download folder that does not exist, a null one or an empty one each fall back to home.
  EXPECT_EQ(dialogs::save_folder(missing.c_str(), home.c_str()), home);
  EXPECT_EQ(dialogs::save_folder(nullptr, home.c_str()), home);
  EXPECT_EQ(dialogs::save_folder("", home.c_str()), home);
  // When there is no download folder and home does not exist either, the result is the empty
  // string.
  EXPECT_EQ(dialogs::save_folder(nullptr, missing.c_str()), "");
}

}  // namespace
