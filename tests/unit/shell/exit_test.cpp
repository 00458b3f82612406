// The exit sequence and the run-event callback.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_desktop.h"
#include "net/runtime.h"
#include "shell/commands/exit.h"

namespace {

using namespace std::chrono_literals;

struct Log {
  std::mutex m;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard l(m);
    steps.push_back(std::move(s));
  }
};

asio::awaitable<void> wait(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(ShellExit, SequenceFlushesThenStopsWatchersThenClosesSessions) {
  auto log = std::make_shared<Log>();
  commands::ExitSteps steps{[log]() -> asio::awaitable<void> {
                              log->add("flush start");
                              co_await wait(30ms);  // a queued operation running
                              log->add("flush done");
                            },
                            [log] { log->add("watchers"); },
                            [log]() -> asio::awaitable<void> {
                              co_await wait(10ms);
                              log->add("sessions");
                            },
                            1000ms};
  asio::co_spawn(net::runtime(), commands::exit_sequence(steps), asio::use_future).get();
  EXPECT_EQ(log->steps, (std::vector<std::string>{"flush start", "flush done", "watchers", "sessions"}));
}

TEST(ShellExit, SessionsThatTakeTooLongAreLeftBehind) {
  // The sessions' close never ends on its own: it waits for a timer of an hour that the test releases only
  // after the sequence has returned, so the sequence can only have returned by leaving it behind at its
  // limit.
  auto log = std::make_shared<Log>();
  auto held = std::make_shared<asio::steady_timer>(net::runtime(), 1h);
  commands::ExitSteps steps{[]() -> asio::awaitable<void> { co_return; }, [] {},
                            [log, held]() -> asio::awaitable<void> {
                              try {
                                co_await held->async_wait(asio::use_awaitable);
                              } catch (...) {
                              }
                              log->add("sessions");
                            },
                            100ms};
  const auto start = std::chrono::steady_clock::now();
  auto sequence = asio::co_spawn(net::runtime(), commands::exit_sequence(steps), asio::use_future);
  // A bound for a hang only, far beyond the limit.
  ASSERT_EQ(sequence.wait_for(60s), std::future_status::ready);
  sequence.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(log->steps.empty());
  asio::post(net::runtime(), [held] { held->cancel(); });
}

TEST(ShellExit, OnlyTheFirstRequestStartsTheSequenceAndARestartAlwaysProceeds) {
  shelltest::FakeDesktop desktop;
  commands::ExitRequest restart{commands::RESTART_CODE};
  commands::on_run_event(desktop, restart);
  EXPECT_FALSE(restart.prevented);
  EXPECT_FALSE(commands::FLUSHING.load());

  commands::ExitRequest first{3};
  commands::on_run_event(desktop, first);
  EXPECT_TRUE(first.prevented);
  EXPECT_TRUE(commands::FLUSHING.load());

  commands::ExitRequest again{std::nullopt};
  commands::on_run_event(desktop, again);
  if (!commands::FLUSHED.load()) {
    EXPECT_TRUE(again.prevented);
  }

  commands::ExitRequest restart_while_flushing{commands::RESTART_CODE};
  commands::on_run_event(desktop, restart_while_flushing);
  EXPECT_FALSE(restart_while_flushing.prevented);

  // The sequence (no queue, no watchers, no sessions in this program) finishes and lets exits through.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!commands::FLUSHED.load() || desktop.asked().size() < 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(commands::FLUSHED.load());
  commands::ExitRequest after{0};
  commands::on_run_event(desktop, after);
  EXPECT_FALSE(after.prevented);
  // The window went away at the first request; the exit came once the sequence was done.
  EXPECT_EQ(desktop.asked(), (std::vector<std::string>{"hide", "exit 0"}));
}

}  // namespace
