// The command dispatcher: the commands of the interface, their argument decoding and reply forms.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "shell/commands/desktop.h"

namespace dispatch {

// The way back to the waiting call: exactly one resolve or reject, from any thread. A resolver dropped
// without either rejects the call, so no call is ever left waiting.
class Resolver {
 public:
  using Fn = std::function<void(bool ok, std::string text)>;
  explicit Resolver(Fn fn) : fn_(std::move(fn)) {}
  Resolver(Resolver&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Resolver& operator=(Resolver&&) = delete;
  Resolver(const Resolver&) = delete;
  ~Resolver();

  void resolve(std::string reply_json);
  void reject(std::string text);

 private:
  Fn fn_;
};

struct Call {
  std::string name;
  json::Value args;  // an object; other kinds count as an object without keys
  Resolver resolver;
};

// Starts the command as a task on the runtime and returns true; false (and the call untouched by any
// task) when the name is not one of the 30. The desktop outlives every task.
bool dispatch_command(Call& call, commands::Desktop& desktop);

// The rejection of an unknown command: "Command <name> not found".
std::string not_found_text(std::string_view name);

// The 30 command names, in table order.
std::vector<std::string_view> command_names();

// Each command's name and argument keys, in table order: what the interface's calls must match.
struct CommandShape {
  std::string_view name;
  std::vector<std::string_view> keys;
};
std::vector<CommandShape> command_shapes();

}  // namespace dispatch
