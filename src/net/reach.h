// Word that a server can be reached again, for tasks that wait before they try it (a watcher backing off
// after a failed connection).
//
//   net::reached("imap.example.org");     // a connection to the host succeeded (net::connect says so itself)
//   net::reached_all();                    // the network came back: every host counts as reached
//   bool woke = co_await net::until_reached("imap.example.org", 300s);
//
// Host names are compared as server_host gives them, ASCII letter case ignored.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "net/runtime.h"

namespace net {

// Wakes every task waiting in until_reached for `host`. Thread-safe; nothing happens when none waits.
void reached(const std::string& host);
// Wakes every task waiting in until_reached, whatever its host.
void reached_all();
// Waits until `host` is reached (true) or `limit` passes (false). Cancellable like any wait.
asio::awaitable<bool> until_reached(std::string host, Duration limit);

}  // namespace net
