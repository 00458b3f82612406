// The shell's file work away from the main thread: jobs run one at a time in the order handed over, and the
// wait of an exit for them answers on the main thread once they ended, or at its limit when the disk holds
// one.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/disk.h"

namespace {

using namespace std::chrono_literals;

// Runs the main loop of this thread until `done` has been called by when_written; returns on which thread.
std::thread::id run_until_written(std::chrono::milliseconds limit) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id answered;
  disk::when_written(limit, [&] {
    answered = std::this_thread::get_id();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return answered;
}

TEST(ShellDisk, JobsRunInOrderAndTheWaitAnswersOnTheMainThreadAfterThem) {
  std::mutex m;
  std::vector<int> ran;
  for (int i = 0; i < 20; ++i)
    disk::run([&, i] {
      std::lock_guard lock(m);
      ran.push_back(i);
    });
  EXPECT_EQ(run_until_written(1h), std::this_thread::get_id());
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  std::lock_guard lock(m);
  EXPECT_EQ(ran, expected);
}

TEST(ShellDisk, AJobTheDiskHoldsLeavesTheWaitToItsLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool later_ran = false;
  disk::run([released] { released.wait(); });
  disk::run([&] { later_ran = true; });
  EXPECT_EQ(run_until_written(0ms), std::this_thread::get_id());
  EXPECT_FALSE(later_ran);
  release.set_value();
  // The queue goes on once the disk lets go; its own answer after the limit's is not given twice.
  EXPECT_EQ(run_until_written(1h), std::this_thread::get_id());
  EXPECT_TRUE(later_ran);
}

}  // namespace
