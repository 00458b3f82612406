/*
 * Coordinates shutdown so that the program leaves only after its work is done. The run-loop
 * callback refuses an ordinary exit request, hides the window and spawns one exit task. That task
 * closes the operation queue, stops the watchers and gives the sessions a bounded time to close,
 * then sets FLUSHED and asks to exit with code 0, which the callback now lets through. FLUSHING
 * ensures only one task is started; FLUSHED lets the final request pass.
 */
#include "shell/commands/exit.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

#include "mail/list_retry.h"
#include "mail/ops.h"
#include "mail/session.h"
#include "mail/watcher.h"
#include "net/runtime.h"

namespace commands {

std::atomic<bool> FLUSHING{false};
std::atomic<bool> FLUSHED{false};

void on_run_event(Desktop& desktop, ExitRequest& request) {
  if (request.code == commands::RESTART_CODE) return;
  // Once the sequence has finished, the code-0 request from exit_flush passes here.
  if (FLUSHED.load()) return;
  request.prevent_exit();
  // exchange returns the previous value, so only the first refused request spawns the task; later
  // ones stay refused and do nothing more.
  if (FLUSHING.exchange(true)) return;
  desktop.hide();
  net::spawn(net::runtime().get_executor(), exit_flush(desktop));
}

ExitSteps core_exit_steps() {
  // The flush step is ops::close, so after it nothing scheduled is left waiting.
  return ExitSteps{[] { return ops::close(); },
                   [] {
                     watcher::stop_all();
                     mail::stop_retries();
                   },
                   [] { return mail::close_all(); }};
}

asio::awaitable<void> exit_sequence(ExitSteps steps) {
  co_await steps.flush_ops();
  steps.stop_watchers();
  // The sessions get a fixed time to log out; a close that takes longer is left behind.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await asio::this_coro::executor;
  net::spawn(executor,
             [](std::function<asio::awaitable<void>()> close,
                std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
               // A throwing close still sets done, so the wait below ends early instead of running
               // to the limit.
               try {
                 co_await close();
               } catch (...) {
               }
               done->store(true);
             }(steps.close_sessions, done));
  const auto deadline = std::chrono::steady_clock::now() + steps.close_limit;
  asio::steady_timer timer(executor);
  // Polls every 10 ms: with the default 5000 ms limit, a hung close costs about 500 waits before
  // it is left behind.
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> exit_flush(Desktop& desktop) {
  try {
    co_await exit_sequence(core_exit_steps());
  } catch (...) {
  }
  // Set even when the sequence threw, so the request below is let through instead of starting the
  // sequence again.
  FLUSHED.store(true);
  desktop.request_exit(0);
}

}  // namespace commands
