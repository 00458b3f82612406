// The script that gives the interface its one bridge object, window.__QUENLOR__:
//   invoke(command, args) -> Promise   resolves with the command's reply, rejects with the error text
//   listen(event, handler) -> Promise<unlisten>
// It is installed as a user script in the top frame of the window "main", before the page's own scripts.
// Calls without its key (from a subframe, which sees the message handler but not the script) are refused.
#pragma once

#include <string_view>

namespace bootstrap {

// The name of the script message handler the script posts to.
inline constexpr std::string_view HANDLER = "quenlor";
// The global function the shell calls to hand an event to the page: (event name, payload as JSON text).
inline constexpr std::string_view DELIVER = "__QUENLOR_DELIVER__";
// The global function the shell calls with a call's result: (call id, "ok" or "error", JSON text or error
// text).
inline constexpr std::string_view SETTLE = "__QUENLOR_SETTLE__";

// The script, the same text for the life of the process.
std::string_view script();

// The random key the script sends with every call (32 hexadecimal digits, made once per process).
std::string_view key();

}  // namespace bootstrap
