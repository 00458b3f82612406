// Registration as the mailto handler with the real xdg-mime and update-desktop-database in a temporary home.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "shell/desktop/autostart.h"
#include "shell/desktop/default_client.h"
#include "shell/desktop/desktop_entry.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh home directory with the XDG data and config directories inside it. The
// environment variables it touches are saved here and restored in TearDown.
class DefaultClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quenlor-default-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // PATH is saved apart from the others, with a fallback, because tool() prepends to it and
    // TearDown always resets it.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (const char* var :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP", "APPIMAGE"}) {
      const char* v = std::getenv(var);
      saved_[var] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    // Pointing the system data directories at a directory that does not exist keeps system-wide
    // registrations out of the tools' answers.
    setenv("XDG_DATA_DIRS", (home_ / "none").c_str(), 1);
    // Cleared so the runs do not depend on the session the tests start in. APPIMAGE, when set,
    // becomes the executable written into the entry.
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("APPIMAGE");
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const auto& [var, value] : saved_) {
      if (value)
        setenv(var.c_str(), value->c_str(), 1);
      else
        unsetenv(var.c_str());
    }
    fs::remove_all(home_);
  }
  // Reads the entry the handler wrote under data/applications. The result is empty if the file is
  // missing.
  std::string entry() {
    std::ifstream in(home_ / "data" / "applications" / default_client::ENTRY_NAME);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A directory with a stand-in tool for PATH, plus the real directories.
  void tool(const char* name, const char* script) {
    // Writes a shell script that only the owner may run. PATH is rebuilt from saved_path_ on every
    // call, so the stub comes first and the prefix never piles up.
    fs::create_directories(home_ / "bin");
    std::ofstream(home_ / "bin" / name) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(home_ / "bin" / name, fs::perms::owner_all);
    setenv("PATH", ((home_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }

  fs::path home_;
  std::string saved_path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Uses the installed xdg-mime and update-desktop-database. A fresh home means the program is not
// the default at first.
TEST_F(DefaultClient, RegistersWithTheRealToolsAndIsThenTheDefault) {
  EXPECT_FALSE(default_client::is_default_mail_client());
  EXPECT_TRUE(default_client::make_default_mail_client());
  EXPECT_TRUE(default_client::is_default_mail_client());
  const std::string text = entry();
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Quenlor Mail\nExec=\"", 0), 0u) << text;
  EXPECT_NE(text.find("\" %u\nIcon=quenlor-mail\nTerminal=false\nNoDisplay=true\nCategories=Network;Email;\n"
                      "MimeType=x-scheme-handler/mailto;\n"),
            std::string::npos)
      << text;
}

TEST_F(DefaultClient, EntryEscapesTheExecutable) {
  EXPECT_EQ(default_client::entry_text(R"(/a b/"q"$x`y\z%u)"),
            "[Desktop Entry]\nType=Application\nName=Quenlor Mail\n"
            R"(Exec="/a b/\\"q\\"\\$x\\`y\\\\z%%u" %u)"
            "\nIcon=quenlor-mail\nTerminal=false\nNoDisplay=true\nCategories=Network;Email;\n"
            "MimeType=x-scheme-handler/mailto;\n");
  setenv("APPIMAGE", "/apps/Quenlor Mail.AppImage", 1);
  // register_handler answers nullopt on success, or else an error text.
  EXPECT_EQ(default_client::register_handler(), std::nullopt);
  EXPECT_NE(entry().find("Exec=\"/apps/Quenlor Mail.AppImage\" %u\n"), std::string::npos);
}

// What a reader of desktop entries makes of the Exec line: GLib's key-file string, then the shell-like split,
// then "%%" as "%". Every other key of the entry is kept too, so that an injected line would show.
std::vector<std::string> exec_read_back(const std::string& text, std::vector<std::string>& keys) {
  // The entry's key names are appended to the caller's vector. An entry that fails to parse gives
  // an empty argv.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gsize n = 0;
    gchar** names = g_key_file_get_keys(file, "Desktop Entry", &n, nullptr);
    for (gsize i = 0; i < n; ++i) keys.emplace_back(names[i]);
    g_strfreev(names);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** parts = nullptr;
    // Removing one '%' per match and searching on from at+1 maps pairs correctly. For example,
    // "%%%%" becomes "%%%" (match at 0), then "%%" (match at 1), then no further match.
    if (exec && g_shell_parse_argv(exec, &argc, &parts, nullptr)) {
      for (gint i = 0; i < argc; ++i) {
        std::string arg = parts[i];
        for (std::size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1))
          arg.erase(at, 1);
        argv.push_back(arg);
      }
      g_strfreev(parts);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return argv;
}

// The groups of an entry: a line break that got through from the path could start a group of its own.
std::vector<std::string> groups_of(const std::string& text) {
  // Counts the groups, so a stray "[Desktop Action …]" line in the path would show as a second
  // group.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> groups;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar** names = g_key_file_get_groups(file, nullptr);
    for (gchar** g = names; *g; ++g) groups.emplace_back(*g);
    g_strfreev(names);
  }
  g_key_file_free(file);
  return groups;
}

// Each path, including ones with line breaks, tabs, CR, quotes, $ and %, must come back as one
// argument followed by %u. It must add no key and no group.
TEST_F(DefaultClient, EntriesGiveBackThePathAsOneArgumentAndReplaceWhatStandsAtTheirPath) {
  const std::string paths[] = {
      "/apps/Quenlor Mail.AppImage",        "/tmp/x\nExec=/bin/evil\n/a.AppImage",
      "/tmp/x\nExec=/bin/evil\nb.AppImage", R"(/a "b" $HOME `id` \x\\y %u %% 100%)",
      "/tab\there/cr\rthere/q.AppImage",    "/tmp/x\n[Desktop Action evil]\nExec=/bin/evil\n/c.AppImage",
  };
  for (const std::string& path : paths) {
    const std::string text = default_client::entry_text(path);
    EXPECT_EQ(groups_of(text), std::vector<std::string>{"Desktop Entry"}) << text;
    std::vector<std::string> keys;
    EXPECT_EQ(exec_read_back(text, keys), (std::vector<std::string>{path, "%u"})) << path;
    EXPECT_EQ(keys, (std::vector<std::string>{"Type", "Name", "Exec", "Icon", "Terminal", "NoDisplay",
                                              "Categories", "MimeType"}))
        << path;
  }

  // A symbolic link planted at an entry's path is replaced, never written through.
  const fs::path victim = home_ / "victim";
  // The link target must still read "untouched" after registering and enabling autostart.
  std::ofstream(victim) << "untouched";
  fs::create_directories(home_ / "data" / "applications");
  fs::create_symlink(victim, home_ / "data" / "applications" / default_client::ENTRY_NAME);
  fs::create_directories(home_ / "config" / "autostart");
  fs::create_symlink(victim, autostart::entry_path());
  setenv("APPIMAGE", paths[1].c_str(), 1);
  // The stub tools succeed, so register_handler gets past the tools without the installed ones.
  tool("xdg-mime", "exit 0");
  tool("update-desktop-database", "exit 0");
  EXPECT_EQ(default_client::register_handler(), std::nullopt);
  EXPECT_EQ(autostart::enable(), std::nullopt);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
  for (const fs::path& entry :
       {home_ / "data" / "applications" / default_client::ENTRY_NAME, fs::path(autostart::entry_path())}) {
    // symlink_status does not follow links, so a regular file here means the link itself was
    // replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << entry;
    std::ifstream e(entry);
    const std::string text{std::istreambuf_iterator<char>(e), {}};
    std::vector<std::string> keys;
    const auto argv = exec_read_back(text, keys);
    ASSERT_FALSE(argv.empty()) << text;
    EXPECT_EQ(argv[0], paths[1]);
    EXPECT_EQ(groups_of(text), std::vector<std::string>{"Desktop Entry"}) << text;
  }
}

// The first two outputs count as this program being the default. The empty one, another name, and
// a name after other text do not.
TEST_F(DefaultClient, QueryAnswerIsReadLeniently) {
  struct Case {
    const char* output;
    bool is_default;
  } cases[] = {{"  Quenlor-Mail-Mailto.desktop\n", true},
               {"quenlor.desktop", true},
               {"", false},
               {"thunder.desktop\n", false},
               {"x quenlor.desktop", false}};
  for (const auto& c : cases) {
    // printf '%s' prints the output exactly, without an added newline. None of the outputs contain
    // a single quote.
    tool("xdg-mime", (std::string("printf '%s' '") + c.output + "'").c_str());
    EXPECT_EQ(default_client::is_default(), c.is_default) << c.output;
  }
}

TEST_F(DefaultClient, FailuresAreReportedAndAnswerFalse) {
  // xdg-mime refuses: the database is still refreshed, then "xdg-mime failed".
  tool("xdg-mime", "exit 3");
  // The stub creates a marker in its first argument, the applications directory. This shows the
  // refresh still ran after xdg-mime failed.
  tool("update-desktop-database", "touch \"$1/refreshed\"");
  EXPECT_EQ(default_client::register_handler(), std::optional<std::string>("xdg-mime failed"));
  EXPECT_TRUE(fs::exists(home_ / "data" / "applications" / "refreshed"));
  EXPECT_FALSE(default_client::make_default_mail_client());

  // Neither an absolute XDG_DATA_HOME nor HOME: nothing is written.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  unsetenv("HOME");
  fs::remove_all(home_ / "data");
  EXPECT_EQ(default_client::register_handler(), std::optional<std::string>("no home directory"));
  EXPECT_FALSE(fs::exists(home_ / "data"));

  // A relative XDG_DATA_HOME gives way to HOME.
  setenv("HOME", home_.c_str(), 1);
  // This directory does not exist, so no tool is found. The error names xdg-mime, yet the entry is
  // already written under HOME/.local/share.
  setenv("PATH", (home_ / "empty").c_str(), 1);  // no xdg-mime at all
  auto err = default_client::register_handler();
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("xdg-mime"), std::string::npos) << *err;
  EXPECT_TRUE(fs::exists(home_ / ".local" / "share" / "applications" / default_client::ENTRY_NAME));
  EXPECT_FALSE(default_client::is_default());
}

}  // namespace
