// The script that gives the interface its one bridge object, window.__QUENLOR__:
//   invoke(command, args) -> Promise   resolves with the command's reply, rejects with the error text
//   listen(event, handler) -> Promise<unlisten>
// It is installed as a user script in the top frame of the window "main", before the page's own scripts.
#pragma once

#include <string_view>

namespace bootstrap {

// The name of the script message handler the script posts to.
inline constexpr std::string_view HANDLER = "quenlor";
// The global function the shell calls to hand an event to the page: (event name, payload as JSON text).
inline constexpr std::string_view DELIVER = "__QUENLOR_DELIVER__";

std::string_view script();

}  // namespace bootstrap
