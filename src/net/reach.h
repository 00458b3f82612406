// Word that a server answered again, for tasks that wait before they try it (a watcher backing off after a
// failed connection). The name is the waiter's choice: the watcher of an account waits for word of that
// account's own successful login, never for any connection to the same host (another account's failing
// login there says nothing about this one).
//
//   net::reached("account a1");                // the account's session logged in
//   net::reached_all();                        // the network came back: every waiter is woken
//   bool woke = co_await net::until_reached("account a1", 300s);
//
// Names are compared with surrounding blanks and ASCII letter case ignored.
#pragma once

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "net/runtime.h"

namespace net {

// Wakes every task waiting in until_reached for `name`. Thread-safe; nothing happens when none waits.
void reached(const std::string& name);
// Wakes every task waiting in until_reached, whatever its host.
void reached_all();
// Waits until `name` is reached (true) or `limit` passes (false). Cancellable like any wait.
asio::awaitable<bool> until_reached(std::string name, Duration limit);
// How many tasks wait in until_reached now, whatever their names (for tests: a word given before a waiter
// listens is not heard).
std::size_t waiting();

}  // namespace net
