// The start-up hook, the run-event callback, the exit sequence and the second-instance callback.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/error.h"
#include "records/model.h"
#include "shell/app.h"

namespace lib {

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

// The start-up hook: data directory, first-run import, event sinks, window, tray, mailto links, showing,
// background work. Runs once on the main thread; an error ends the program.
error::Result<void> setup(const shell::AppHandle& app, const std::vector<std::string>& args);

// The mail-event sink: emits "mail-event" with the event's JSON to the window "main".
void emit_mail_event(const shell::AppHandle& app, const model::MailEvent& event);

// The run-event callback for an exit request.
void on_run_event(const shell::AppHandle& app, ExitRequest& request);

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
asio::awaitable<void> exit_flush(shell::AppHandle app);

// A second launch: its mailto links are queued and the window is shown unless an argument is "--hidden".
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The data directory under a data home: "<data home>/com.quenlor.mail", created (0700) when missing. An error
// when it cannot be created or is not a writable directory.
error::Result<std::string> prepare_data_dir(const std::string& data_home);

}  // namespace lib
