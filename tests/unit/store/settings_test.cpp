/*
 * Tests the settings file and the first-run import from an older config directory against a
 * scratch data root that each fixture gets from scratch::Root. settings::get reads settings.json,
 * settings::set merges a patch into what is read and writes compact JSON at mode 0600, and
 * settings::recover is meant for the start, where a file that cannot be parsed is renamed aside
 * once and replaced. settings::migrate_electron looks through named sources under the given config
 * directory and copies accounts, settings, contacts and drafts only while the data root has no
 * account list. Messages are checked on stderr, captured around each call.
 */
#include <gtest/gtest.h>

#include "store/settings.h"
#include "store/store.h"
#include "store_scratch.h"

namespace {

using scratch::mode_of;
using scratch::read_raw;
using scratch::write_raw;

// The exact bytes set writes for default settings: keys in this fixed order, no spaces.
constexpr const char* kDefaults =
    R"({"theme":"system","conversations":true,"autostart":false,"closeToTray":true})";

class Settings : public scratch::Root {};

TEST_F(Settings, DefaultsWhenThereIsNoFile) {
  // With no file, get gives the defaults and creates nothing.
  EXPECT_EQ(settings::get(), model::Settings{});
  EXPECT_FALSE(std::filesystem::exists(settings::path()));
  EXPECT_EQ(settings::path(), dir() / "settings.json");
}

TEST_F(Settings, APatchChangesOnlyItsFields) {
  // An empty patch writes the current settings (here: the defaults).
  EXPECT_EQ(*settings::set({}), model::Settings{});
  EXPECT_EQ(read_raw(settings::path()), kDefaults);
  EXPECT_EQ(mode_of(settings::path()), 0600u);

  model::SettingsPatch theme;
  theme.theme = model::Theme::Dark;
  // The expected Settings fields run theme, conversations, autostart, close_to_tray: {Dark, true,
  // false, true} is kDefaults with only the theme changed.
  auto s = *settings::set(theme);
  EXPECT_EQ(s, (model::Settings{model::Theme::Dark, true, false, true}));

  model::SettingsPatch rest;
  rest.conversations = false;
  rest.autostart = true;
  rest.close_to_tray = false;
  // This patch leaves theme unset, so Dark survives from the previous set, which shows that set
  // starts from the stored file.
  s = *settings::set(rest);
  EXPECT_EQ(s, (model::Settings{model::Theme::Dark, false, true, false}));
  EXPECT_EQ(settings::get(), s);
  EXPECT_EQ(read_raw(settings::path()),
            R"({"theme":"dark","conversations":false,"autostart":true,"closeToTray":false})");
  expect_clean_files(dir());
}

TEST_F(Settings, ExtraKeysAreDroppedAndMissingOnesDefaulted) {
  // "zoom" is unknown and three keys are absent; get drops the first and fills the rest with
  // defaults.
  write_raw(settings::path(), R"({"theme":"light","zoom":3})");
  EXPECT_EQ(settings::get(), (model::Settings{model::Theme::Light, true, false, true}));
  // An empty patch rewrites the file, so the unknown key disappears from disk too.
  ASSERT_TRUE(settings::set({}).ok());
  EXPECT_EQ(read_raw(settings::path()),
            R"({"theme":"light","conversations":true,"autostart":false,"closeToTray":true})");
}

// The files beside the settings file that keep a damaged one: "settings.json.broken-<time>[-n]".
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // Only the count and the contents are checked, so the directory's unspecified order does not
  // matter.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("settings.json.broken-")) out.push_back(e.path());
  return out;
}

TEST_F(Settings, AnUnparsableFileIsKeptAsideAndReplacedByDefaultsWithThePatch) {
  // Each value is valid; the repeated key alone makes the store refuse the file.
  write_raw(settings::path(), R"({"theme":"dark","theme":"dark"})");
  model::SettingsPatch p;
  p.autostart = true;
  testing::internal::CaptureStderr();
  auto s = *settings::set(p);
  const std::string err = testing::internal::GetCapturedStderr();
  // Nothing of the damaged file survives: System theme, and autostart true only because the patch
  // sets it.
  EXPECT_EQ(s, (model::Settings{model::Theme::System, true, true, true}));
  EXPECT_NE(err.find("[store] "), std::string::npos) << err;
  EXPECT_NE(err.find("duplicate field `theme`"), std::string::npos) << err;
  EXPECT_NE(err.find("kept as settings.json.broken-"), std::string::npos) << err;
  EXPECT_EQ(settings::get(), s);
  const auto kept = kept_aside(dir());
  ASSERT_EQ(kept.size(), 1u);
  // The kept copy holds the original bytes unchanged.
  EXPECT_EQ(read_raw(kept[0]), R"({"theme":"dark","theme":"dark"})");
}

// A settings file cut short (restored from a damaged backup): the start keeps it aside and says so once, and
// the settings are the defaults with launch at login as the desktop has it, so that the switch shows the
// truth and the user's next change overwrites nothing unseen.
TEST_F(Settings, ADamagedFileIsKeptAsideAtTheStartWithLaunchAtLoginAsTheDesktopHasIt) {
  const std::string cut = R"({"theme":"dark","conversations":false,"autost)";
  // Runs once with the desktop reporting an autostart entry and once without; SetUp is called
  // again so each pass starts from an empty root.
  for (const bool entry : {true, false}) {
    SCOPED_TRACE(entry ? "with an autostart entry" : "without one");
    SetUp();
    write_raw(settings::path(), cut, 0644);
    int asked = 0;
    testing::internal::CaptureStderr();
    // The lambda counts how often recover asks, then yields entry; true means a file was kept
    // aside.
    EXPECT_TRUE(settings::recover([&] { return ++asked, entry; }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked, 1);
    // Exactly one newline, so recover reports the damage in a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind at position 0 checks that the line begins with this prefix.
    EXPECT_EQ(err.rfind("[store] " + settings::path().string() + ": could not be read (", 0), 0u) << err;
    EXPECT_NE(err.find("; kept as settings.json.broken-"), std::string::npos) << err;
    const auto kept = kept_aside(dir());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_raw(kept[0]), cut);

    model::Settings expected;
    // The replacement is the defaults except autostart, which follows what the desktop reported.
    expected.autostart = entry;
    // Written at 0644 before, the replacement is 0600.
    EXPECT_EQ(mode_of(settings::path()), 0600u);
    // Read from now on without a word, and not kept aside a second time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings::get(), expected);
    // The file is now sound, so a second recover returns false without asking for the autostart
    // entry.
    EXPECT_FALSE(settings::recover([&] { return ++asked, entry; }));
    model::SettingsPatch theme;
    theme.theme = model::Theme::Light;
    EXPECT_TRUE(settings::set(theme).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(kept_aside(dir()).size(), 1u);
  }
}

TEST_F(Settings, RecoverLeavesSoundMissingAndUnkeepableFilesAlone) {
  int asked = 0;
  const auto entry = [&] { return ++asked, true; };
  // No file: recover writes nothing and never asks.
  EXPECT_FALSE(settings::recover(entry));  // no file: the defaults, nothing written
  EXPECT_FALSE(std::filesystem::exists(settings::path()));
  write_raw(settings::path(), R"({"theme":"dark"})");
  // A parsable file is left byte for byte as it was.
  EXPECT_FALSE(settings::recover(entry));
  EXPECT_EQ(read_raw(settings::path()), R"({"theme":"dark"})");
  EXPECT_EQ(asked, 0);

  // A folder in the file's place cannot be kept aside: it stays, and nothing is written over it.
  std::filesystem::remove(settings::path());
  // A non-empty directory stands where the file belongs, so it can be neither renamed aside nor
  // replaced.
  std::filesystem::create_directories(settings::path() / "inner");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(settings::recover(entry));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not be kept aside"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_directory(settings::path() / "inner"));
  EXPECT_EQ(asked, 0);
}

TEST_F(Settings, AFailedWriteIsLoggedAndReturned) {
  // The child keeps the directory non-empty, so the write into settings.json fails.
  std::filesystem::create_directories(settings::path() / "blocker");
  model::SettingsPatch p;
  p.theme = model::Theme::Light;
  testing::internal::CaptureStderr();
  auto s = settings::set(p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, error::Code::Storage);
  // The error detail carries the system's text with its errno.
  EXPECT_EQ(s.error().detail, "Is a directory (os error 21)");
  // The store says that the folder in the file's place cannot be kept aside, then the settings say why the
  // write failed.
  EXPECT_NE(err.find("could not be kept aside"), std::string::npos) << err;
  // The settings line comes after the store's line and stands on its own line.
  EXPECT_NE(err.find("\n[settings] Is a directory (os error 21)\n"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_directory(settings::path()));
}

// ---- first-run import ----

constexpr const char* kOldAccounts =
    R"([{"id":"a1","name":"Anna","email":"anna@example.org","legacy":true,)"
    R"("server":{"imapHost":"imap.example.org","imapPort":993,"imapSecurity":"tls",)"
    R"("smtpHost":"smtp.example.org","smtpPort":587,"smtpSecurity":"starttls"}}])";
// What the import writes for kOldAccounts: "legacy" is gone and color, signature, aliases and
// notify get their defaults.
constexpr const char* kImported =
    R"([{"id":"a1","name":"Anna","email":"anna@example.org",)"
    R"("server":{"imapHost":"imap.example.org","imapPort":993,"imapSecurity":"tls",)"
    R"("smtpHost":"smtp.example.org","smtpPort":587,"smtpSecurity":"starttls"},)"
    R"("color":"","signature":"","aliases":[],"notify":true}])";

// Adds a config directory next to the data root, emptied before each test and removed after it.
class Import : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    // Kept outside dir() so that files_under(dir()) counts only what the import wrote.
    config_ = dir().parent_path() / (dir().filename().string() + "-config");
    std::filesystem::remove_all(config_);
    std::filesystem::create_directories(config_);
  }
  void TearDown() override { std::filesystem::remove_all(config_); }
  std::filesystem::path source(const char* name) const { return config_ / name; }
  std::filesystem::path config_;
};

TEST_F(Import, TakesOverAccountsSettingsContactsAndDraftsOnceWithMode0600) {
  const auto src = source("quenlor-mail");
  write_raw(src / "accounts.json", kOldAccounts, 0644);
  write_raw(src / "settings.json", R"({"theme":"dark","old":1})", 0644);
  write_raw(src / "contacts.json", R"({"x@y":{"address":"x@y","count":1,"lastUsed":5}})", 0666);
  write_raw(src / "drafts" / "d1.json", "draft one", 0644);
  write_raw(src / "drafts" / "a.b.json", "draft two", 0644);
  // None of these is copied: names not ending in lowercase ".json", a bare ".json", a name without
  // an extension, and a directory named like a draft; "a.b.json" is.
  for (const char* skipped : {"UPPER.JSON", "d2.json.bak", "notes.txt", ".json", "nojson"})
    write_raw(src / "drafts" / skipped, "skip", 0644);
  std::filesystem::create_directories(src / "drafts" / "dir.json");

  settings::migrate_electron(config_);

  // Accounts are rewritten in the current form, while settings are copied with their unknown key
  // kept.
  EXPECT_EQ(read_raw(dir() / "accounts.json"), kImported);
  EXPECT_EQ(read_raw(dir() / "settings.json"), R"({"theme":"dark","old":1})");  // copied as it is
  EXPECT_EQ(read_raw(dir() / "contacts.json"), R"({"x@y":{"address":"x@y","count":1,"lastUsed":5}})");
  EXPECT_EQ(read_raw(dir() / "drafts" / "d1.json"), "draft one");
  EXPECT_EQ(read_raw(dir() / "drafts" / "a.b.json"), "draft two");
  std::vector<std::string> drafts;
  for (const auto& e : std::filesystem::directory_iterator(dir() / "drafts"))
    drafts.push_back(e.path().filename().string());
  std::sort(drafts.begin(), drafts.end());
  EXPECT_EQ(drafts, (std::vector<std::string>{"a.b.json", "d1.json"}));
  // Five files: accounts, settings, contacts and the two drafts.
  EXPECT_EQ(scratch::files_under(dir()).size(), 5u);
  expect_clean_files(dir());  // every file 0600, no temporary file left

  // Never again: the account list now exists, whatever the source holds later.
  write_raw(src / "accounts.json", "[]");
  write_raw(src / "drafts" / "d3.json", "late");
  std::filesystem::remove(dir() / "settings.json");
  settings::migrate_electron(config_);
  EXPECT_EQ(read_raw(dir() / "accounts.json"), kImported);
  EXPECT_FALSE(std::filesystem::exists(dir() / "drafts" / "d3.json"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json"));
}

TEST_F(Import, AnExistingAccountListEvenEmptyStopsTheImport) {
  write_raw(source("Quenlor Mail") / "accounts.json", kOldAccounts);
  // An existing list, even an empty one, counts as present.
  write_raw(dir() / "accounts.json", "[]");
  settings::migrate_electron(config_);
  EXPECT_EQ(read_raw(dir() / "accounts.json"), "[]");
  // Only the pre-existing account list is there.
  EXPECT_EQ(scratch::files_under(dir()).size(), 1u);
}

TEST_F(Import, TheFirstSourceWithAnAccountFileDecides) {
  // "Quenlor Mail" has an empty list: nothing is imported and the later names are not tried.
  write_raw(source("Quenlor Mail") / "accounts.json", "[]");
  write_raw(source("quenlor-mail") / "accounts.json", kOldAccounts);
  settings::migrate_electron(config_);
  EXPECT_TRUE(scratch::files_under(dir()).empty());

  // An unparsable list is reported by the store and also stops the import.
  write_raw(source("Quenlor Mail") / "accounts.json", "[{]");
  testing::internal::CaptureStderr();
  settings::migrate_electron(config_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[store] " + (source("Quenlor Mail") / "accounts.json").string()), std::string::npos)
      << err;
  EXPECT_TRUE(scratch::files_under(dir()).empty());

  // A source without an account file (only a directory of that name) is passed over.
  std::filesystem::remove_all(source("Quenlor Mail"));
  // A directory called accounts.json does not count, while a symlink to a file in the later source
  // does.
  std::filesystem::create_directories(source("Quenlor Mail") / "accounts.json");
  std::filesystem::remove_all(source("quenlor-mail"));
  write_raw(source("quenlor-mail-desktop") / "real.json", kOldAccounts);
  std::filesystem::create_symlink("real.json", source("quenlor-mail-desktop") / "accounts.json");
  settings::migrate_electron(config_);
  EXPECT_EQ(read_raw(dir() / "accounts.json"), kImported);
}

TEST_F(Import, ExistingSettingsStayAndSameNamedDraftsAreReplaced) {
  const auto src = source("quenlor-mail-desktop");
  write_raw(src / "accounts.json", kOldAccounts);
  write_raw(src / "settings.json", R"({"theme":"dark"})");
  write_raw(src / "drafts" / "d1.json", "from the old edition");
  // The root already has settings and a draft of the same name as the source's.
  write_raw(dir() / "settings.json", R"({"theme":"light"})");
  write_raw(dir() / "drafts" / "d1.json", "local", 0644);
  settings::migrate_electron(config_);
  EXPECT_EQ(read_raw(dir() / "settings.json"), R"({"theme":"light"})");
  // The draft from the source replaces the local one and is written at 0600 despite the old 0644.
  EXPECT_EQ(read_raw(dir() / "drafts" / "d1.json"), "from the old edition");
  EXPECT_EQ(mode_of(dir() / "drafts" / "d1.json"), 0600u);
  // No "contacts.json" in the source: none in the data root either.
  EXPECT_FALSE(std::filesystem::exists(dir() / "contacts.json"));
}

TEST_F(Import, AccountsWithoutSettingsOrDraftsKeepTheDefaults) {
  write_raw(source("quenlor-mail") / "accounts.json", kOldAccounts);
  // A source holding only accounts leaves get at the defaults and creates no drafts directory.
  settings::migrate_electron(config_);
  EXPECT_EQ(read_raw(dir() / "accounts.json"), kImported);
  EXPECT_EQ(settings::get(), model::Settings{});
  EXPECT_FALSE(std::filesystem::exists(dir() / "drafts"));
}

}  // namespace
