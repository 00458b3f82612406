// The asynchronous runtime beside the GTK main loop, and the way back to the main thread.
#pragma once

#include <asio/thread_pool.hpp>

#include <functional>

namespace shell {

// The multi-threaded runtime: command tasks, the exit task, watcher starts.
asio::thread_pool& runtime();
// The pool for blocking calls (secret store, temporary-file sweep, external tools).
asio::thread_pool& blocking_pool();

// Runs fn on the main thread's loop; safe from any thread. The main thread never waits on the runtime.
void post_main(std::function<void()> fn);

}  // namespace shell
