// The asynchronous runtime beside the GTK main loop, and the way back to the main thread.
#pragma once

#include <asio/thread_pool.hpp>

#include <functional>

typedef struct _GMainContext GMainContext;

namespace shell {

// The multi-threaded runtime: command tasks, the exit task, watcher starts.
asio::thread_pool& runtime();
// The pool for blocking calls (secret store, temporary-file sweep, external tools).
asio::thread_pool& blocking_pool();

// Runs fn on the thread that runs the context's loop, as a source of that loop; safe from any thread. Never a
// direct call: g_main_context_invoke(_full) would run fn at once on the calling thread whenever that thread
// owns the context or finds it unowned (a loop posting to itself; any thread before the loop runs or after
// it ended), which is exactly where GTK, or a D-Bus connection bound to that context, must not be touched.
void post_to(GMainContext* context, std::function<void()> fn);
// post_to the main thread's loop. The main thread never waits on the runtime.
void post_main(std::function<void()> fn);

}  // namespace shell
