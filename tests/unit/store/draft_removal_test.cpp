// A draft removed while a save of it is under way stays removed. This test program puts its own fsync() in
// front of the C library's: while armed, the sync of a draft's temporary file waits until the test lets it
// go, which holds the save between writing its bytes and renaming them over the draft, as a slow disk does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "records/model.h"
#include "store/drafts.h"
#include "store/store.h"
#include "store_scratch.h"

namespace {

// The sync that is held: armed by the test, entered by the save, released by the test.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool entered = false;
  bool released = false;
};
Hold hold;

bool is_draft_temp(int fd) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::filesystem::path path(std::string(target, static_cast<std::size_t>(n)));
  return path.parent_path().filename() == "drafts" && store::is_temp_name(path.filename().native());
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (is_draft_temp(fd)) {
    std::unique_lock lock(hold.mutex);
    if (hold.armed) {
      hold.armed = false;
      hold.entered = true;
      hold.changed.notify_all();
      hold.changed.wait(lock, [] { return hold.released; });
    }
  }
  return real(fd);
}

namespace {

using DraftRemoval = scratch::Root;

model::Draft draft(std::string subject) {
  model::Draft d;
  d.id = "9b2c6e1a-draft";
  d.account_id = "acc";
  d.subject = std::move(subject);
  return d;
}

// Saves the draft on a thread of its own, held in its sync until `during` has run.
void save_held(const model::Draft& d, const std::function<void()>& during) {
  {
    std::lock_guard lock(hold.mutex);
    hold.armed = true;
    hold.entered = hold.released = false;
  }
  std::thread saving([&] { (void)drafts::save(d); });
  {
    std::unique_lock lock(hold.mutex);
    hold.changed.wait(lock, [] { return hold.entered; });
  }
  during();
  {
    std::lock_guard lock(hold.mutex);
    hold.released = true;
  }
  hold.changed.notify_all();
  saving.join();
}

TEST_F(DraftRemoval, ASaveUnderWayWhenItsDraftIsRemovedDoesNotBringItBack) {
  // A draft saved for the first time, and one that was stored already (an autosave while it is sent).
  for (const bool stored_before : {false, true}) {
    SCOPED_TRACE(stored_before ? "stored before" : "first save");
    if (stored_before) {
      ASSERT_TRUE(drafts::save(draft("earlier")));
    }
    save_held(draft("autosave"), [] { (void)drafts::remove("9b2c6e1a-draft"); });
    EXPECT_FALSE(std::filesystem::exists(drafts::file("9b2c6e1a-draft")));
    EXPECT_TRUE(drafts::pending().empty());
    EXPECT_TRUE(scratch::files_under(dir() / "drafts").empty());
  }
  // A save that starts after the removal (the draft opened again) keeps it.
  ASSERT_TRUE(drafts::save(draft("opened again")));
  const auto pending = drafts::pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].subject, "opened again");
}

TEST_F(DraftRemoval, ARemovalOfAnotherDraftLeavesASaveUnderWayAlone) {
  save_held(draft("kept"), [] { (void)drafts::remove("another-draft"); });
  const auto pending = drafts::pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].subject, "kept");
}

}  // namespace
