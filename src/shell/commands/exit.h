// The exit sequence: an exit request is refused until the queued operations have been carried out, the
// watchers stopped and the sessions closed; then the program exits with code 0.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "shell/commands/desktop.h"

namespace commands {

// An exit request carrying this code restarts the program at once, without the exit sequence.
inline constexpr int RESTART_CODE = 2147483647;

// Set by the first refused exit request; never cleared.
extern std::atomic<bool> FLUSHING;
// Set when the exit sequence has finished; never cleared.
extern std::atomic<bool> FLUSHED;

// An exit request as the run loop hands it to on_run_event.
struct ExitRequest {
  std::optional<int> code;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

// The run-event callback for an exit request: a restart always proceeds; the first other request is
// refused, hides the window and starts the exit task; later ones are refused until the sequence finished.
void on_run_event(Desktop& desktop, ExitRequest& request);

// The steps of the exit sequence, in order.
struct ExitSteps {
  std::function<asio::awaitable<void>()> flush_ops;
  std::function<void()> stop_watchers;
  std::function<asio::awaitable<void>()> close_sessions;
  std::chrono::milliseconds close_limit{5000};
};
// The core's steps.
ExitSteps core_exit_steps();
// Runs the steps: the queue is flushed, the watchers stop, the sessions close (abandoned after the limit).
asio::awaitable<void> exit_sequence(ExitSteps steps);
// The exit task: the sequence, then FLUSHED and an exit request with code 0.
asio::awaitable<void> exit_flush(Desktop& desktop);

}  // namespace commands
