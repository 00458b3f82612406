// The order in which a replace of each data file reaches the disk, read from the calls the store makes: this
// test program puts its own fsync() and rename() in front of the C library's, records each call on a file
// under the scratch data root and passes it on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "records/model.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/contacts.h"
#include "store/drafts.h"
#include "store/settings.h"
#include "store/store.h"
#include "store_scratch.h"

namespace {

std::mutex calls_mutex;
std::vector<std::string> calls;  // "fsync <path> <size>" / "rename <from> <to>", paths relative to the root

std::string relative(const std::string& path) {
  const std::string root = scratch::root().string();
  if (path == root) return ".";
  if (path.starts_with(root + "/")) return path.substr(root.size() + 1);
  return {};
}

void record(std::string line) {
  std::lock_guard lock(calls_mutex);
  calls.push_back(std::move(line));
}

// The file name with the 32 hex digits of a temporary sibling shown as "*", so that calls can be compared.
std::string shown(std::string path) {
  if (store::is_temp_name(std::filesystem::path(path).filename().native()))
    path.replace(path.size() - 4 - 32, 32, "*");
  return path;
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (n > 0) {
    const std::string rel = relative(std::string(target, static_cast<std::size_t>(n)));
    struct stat st {};
    if (!rel.empty() && ::fstat(fd, &st) == 0)
      record("fsync " + shown(rel) + (S_ISDIR(st.st_mode) ? "/" : " " + std::to_string(st.st_size)));
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto* real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  const std::string a = relative(from), b = relative(to);
  if (!a.empty() && !b.empty()) record("rename " + shown(a) + " " + shown(b));
  return real(from, to);
}

namespace {

class DurableWrite : public scratch::Root {
 protected:
  std::vector<std::string> recorded(const std::function<void()>& step) {
    {
      std::lock_guard lock(calls_mutex);
      calls.clear();
    }
    step();
    std::lock_guard lock(calls_mutex);
    return calls;
  }
  std::string size_of(const std::string& rel) {
    return std::to_string(std::filesystem::file_size(dir() / rel));
  }
};

// Every file that the server cannot give back: its bytes are on the disk before the rename makes them the
// file, and the folder's new entry after it.
TEST_F(DurableWrite, UserDataIsSyncedBeforeTheRenameAndItsFolderAfterIt) {
  model::Account account;
  account.id = "a1";
  account.email = "a@example.org";
  model::Draft draft;
  draft.id = "d1";
  draft.account_id = "a1";
  draft.text = "Notiz f\u00fcr Dienstag";
  struct Case {
    std::string name, file, folder;
    std::function<void()> save;
  } cases[] = {
      {"settings", "settings.json", ".",
       [] {
         ASSERT_TRUE(settings::set(model::SettingsPatch{model::Theme::Dark, {}, {}, {}}));
       }},
      {"accounts", "accounts.json", ".", [&] { ASSERT_TRUE(accounts::save({account})); }},
      {"draft", "drafts/d1.json", "drafts", [&] { ASSERT_TRUE(drafts::save(draft)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the first save creates the file, the second replaces it.
    for (int round = 0; round < 2; ++round) {
      const auto got = recorded(c.save);
      const std::string stem = c.file.substr(0, c.file.rfind('.'));
      const std::string tmp = stem + ".*.tmp";
      std::vector<std::string> expected{"fsync " + tmp + " " + size_of(c.file),
                                        "rename " + tmp + " " + c.file, "fsync " + c.folder + "/"};
      // A folder made for the first save is synced into its own parent before anything is written in it.
      if (round == 0 && c.folder != ".") expected.insert(expected.begin(), "fsync ./");
      ASSERT_EQ(got, expected);
    }
  }
}

// The address book's first step writes its file as above; later steps append to its journal, which is synced
// before the step ends (and its folder, when the journal is new).
TEST_F(DurableWrite, AddressBookStepsAreSynced) {
  const auto learn = [] { contacts::learn({model::Address{"Bea", "bea@example.org"}}, 1, {}); };
  auto got = recorded(learn);
  EXPECT_EQ(got, (std::vector<std::string>{"fsync contacts.*.tmp " + size_of("contacts.json"),
                                           "rename contacts.*.tmp contacts.json", "fsync ./"}));
  got = recorded(learn);
  EXPECT_EQ(got,
            (std::vector<std::string>{"fsync contacts.journal " + size_of("contacts.journal"), "fsync ./"}));
  got = recorded(learn);
  EXPECT_EQ(got, (std::vector<std::string>{"fsync contacts.journal " + size_of("contacts.journal")}));
}

// The cache is filled again from the server: its replaces skip the syncs.
TEST_F(DurableWrite, TheCacheIsReplacedWithoutSyncs) {
  cache::FolderCache record{1, 5, {}, 0, false};
  model::MessageDetail body;
  body.account_id = "a1";
  body.folder = "INBOX";
  body.uid = 5;
  const auto got = recorded([&] {
    cache::save_folders("a1", {});
    cache::save_folder("a1", "INBOX", record);
    cache::save_body(body);
  });
  ASSERT_EQ(got.size(), 3u);
  for (const auto& line : got) EXPECT_TRUE(line.starts_with("rename cache/")) << line;
}

}  // namespace
