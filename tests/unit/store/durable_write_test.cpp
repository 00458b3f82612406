// The order in which a replace of each data file reaches the disk, read from the calls the store makes: this
// test program puts its own fsync() and rename() in front of the C library's, records each call on a file
// under the scratch data root and passes it on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// The power cut: in a child process, the step numbered `cut_at` among the writes, syncs, renames and removals
// of files under the root ends the process at once (a write after half its bytes).
int cut_at = -1;
int steps = 0;
constexpr int kCut = 3;

bool under_root(int fd) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 && !relative(std::string(target, static_cast<std::size_t>(n))).empty();
}

// Whether this step is the cut.
bool cut_here(bool ours) {
  return cut_at >= 0 && ours && steps++ == cut_at;
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (cut_here(under_root(fd))) ::_exit(kCut);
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
  if (cut_here(!b.empty())) ::_exit(kCut);
  if (!a.empty() && !b.empty()) record("rename " + shown(a) + " " + shown(b));
  return real(from, to);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto* real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
  if (cut_here(cut_at >= 0 && under_root(fd))) {
    real(fd, buf, n / 2);
    ::_exit(kCut);
  }
  return real(fd, buf, n);
}

extern "C" int unlink(const char* path) noexcept {
  static auto* real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
  if (cut_here(!relative(path).empty())) ::_exit(kCut);
  return real(path);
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

model::MessageSummary summary(std::uint32_t uid) {
  model::MessageSummary m;
  m.account_id = "a1";
  m.folder = "INBOX";
  m.uid = uid;
  m.subject = "Betreff " + std::to_string(uid);
  m.from = model::Address{"Absender", "sender" + std::to_string(uid) + "@example.org"};
  return m;
}

// The address book without its last uses (which follow the clock): names and counts by key.
std::map<std::string, std::pair<std::optional<std::string>, std::uint32_t>> counts(
    const contacts::Map& book) {
  std::map<std::string, std::pair<std::optional<std::string>, std::uint32_t>> out;
  for (const auto& [k, c] : book) out[k] = {c.name, c.count};
  return out;
}

// A new message's save (its summary into the inbox's cache, its sender into the address book), with the
// power cut at each of its steps in turn: the cache and the address book read back whole, each as before the
// arrival or as after it. Once as a journal line each, once as whole files.
TEST_F(DurableWrite, APowerCutDuringAnArrivalLeavesTheStateBeforeOrAfter) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole files" : "journal lines");
    cache::FolderCache before{9, 60, {}, 60, false};
    for (std::uint32_t uid = 60; uid >= 1; --uid) before.messages.push_back(summary(uid));
    cache::FolderCache after = before;
    after.messages.insert(after.messages.begin(), summary(61));
    after.highest_uid = after.total = 61;
    if (whole)  // a change as large as the file: the whole file is written
      for (auto& m : after.messages) m.subject += " (neu)";
    const model::Address sender{"Neu", "sender61@example.org"};

    // The state before the arrival, with a journal line in each file when lines are to follow.
    const auto prepare = [&] {
      SetUp();
      cache::drop_account("a1");
      {
        std::lock_guard g(contacts::BOOK.mutex);
        contacts::BOOK.map.reset();
      }
      cache::FolderCache first = before;
      first.messages.erase(first.messages.begin());
      cache::save_folder("a1", "INBOX", first);
      cache::FolderCache r = before;
      cache::save_folder("a1", "INBOX", r);
      contacts::learn({{"Erste", "first@example.org"}}, 1, {});
      if (!whole)
        contacts::learn({{"Zweite", "second@example.org"}}, 1, {});
      else
        std::filesystem::remove(dir() / "contacts.json");  // the first step writes the whole book
    };
    const auto arrive = [&] {
      cache::FolderCache r = after;
      cache::save_folder("a1", "INBOX", r);
      contacts::learn({sender}, 1, {});
    };
    const auto book_after = [&] {
      prepare();
      const auto old = counts(contacts::read_book());
      arrive();
      return std::pair{old, counts(contacts::read_book())};
    }();
    EXPECT_EQ(cache::read_folder("a1", "INBOX"), after);

    bool finished = false;
    for (int cut = 0; !finished; ++cut) {
      ASSERT_LT(cut, 100);
      SCOPED_TRACE("cut at step " + std::to_string(cut));
      prepare();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        cut_at = cut;
        arrive();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      finished = WEXITSTATUS(status) == 0;
      if (!finished) {
        ASSERT_EQ(WEXITSTATUS(status), kCut);
      }

      const auto folder = cache::read_folder("a1", "INBOX");
      EXPECT_TRUE(folder == before || folder == after) << (folder ? folder->messages.size() : 0);
      const auto book = counts(contacts::read_book());
      EXPECT_TRUE(book == book_after.first || book == book_after.second);
      if (finished) {
        EXPECT_EQ(folder, after);
        EXPECT_EQ(book, book_after.second);
      }
    }
  }
}

}  // namespace
