// Calls a command through the shell's dispatcher as the page's bridge would, for the shell's tests. Header
// only: only tests that link the command layer include it. Without a desktop of the test's own, the calls
// see a fake one that answers every dialog with "no".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "fake_desktop.h"
#include "records/json.h"
#include "shell/commands/dispatch.h"

namespace shelltest {

struct Answer {
  bool known = false;     // the dispatcher knew the command
  bool answered = false;  // an answer came within the limit
  bool ok = false;        // resolved (true) or rejected
  std::string text;       // the reply or the rejection text
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);  // how often it answered
};

// Dispatches one call given as JSON arguments and waits up to `limit` for its first answer.
inline commands::Desktop& quiet_desktop() {
  static FakeDesktop* const desktop = new FakeDesktop;  // never destroyed: a task may still hold it
  return *desktop;
}

inline Answer call_command(const std::string& name, const std::string& args_json,
                           std::chrono::seconds limit = std::chrono::seconds(60),
                           commands::Desktop& desktop = quiet_desktop()) {
  Answer out;
  auto args = json::parse(args_json);
  EXPECT_TRUE(args) << name << ": " << args_json;
  if (!args) return out;
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  dispatch::Call c{name, *args,
                   dispatch::Resolver([promise, answers = out.answers](bool ok, std::string text) {
                     if (answers->fetch_add(1) == 0) promise->set_value({ok, std::move(text)});
                   })};
  out.known = dispatch::dispatch_command(c, desktop);
  if (!out.known) return out;
  auto future = promise->get_future();
  if (future.wait_for(limit) != std::future_status::ready) return out;
  out.answered = true;
  std::tie(out.ok, out.text) = future.get();
  return out;
}

// The reply text of a call that must be known and resolved; a failure is reported and gives "".
inline std::string resolved(const std::string& name, const std::string& args_json) {
  Answer a = call_command(name, args_json);
  EXPECT_TRUE(a.known) << name;
  if (!a.answered) {
    ADD_FAILURE() << name << " gave no answer";
    return {};
  }
  EXPECT_TRUE(a.ok) << name << ": " << a.text;
  return a.text;
}

}  // namespace shelltest
