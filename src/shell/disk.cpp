/*
 * Runs the shell's file jobs one at a time, in the order they were handed over, on a strand over
 * the blocking pool, and lets the main thread wait for them with a time limit.
 */
#include "shell/disk.h"

#include <glib.h>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <utility>

#include "shell/runtime.h"

namespace disk {

namespace {

using Strand = asio::strand<asio::thread_pool::executor_type>;

// One strand serves every job, made on first use.
Strand& queue() {
  static Strand strand = asio::make_strand(shell::blocking_pool().get_executor());
  return strand;
}

}  // namespace

void run(std::function<void()> job) {
  asio::post(queue(), std::move(job));
}

void when_written(std::chrono::milliseconds limit, std::function<void()> done) {
  // Whichever comes first, the queue's turn or the limit, takes the callback; the other finds it gone.
  struct Once {
    std::function<void()> done;
    guint timer = 0;
  };
  auto once = std::make_shared<Once>(Once{std::move(done), 0});
  auto fire = [once] {
    if (!once->done) return;
    if (once->timer) g_source_remove(once->timer);
    once->timer = 0;
    std::exchange(once->done, nullptr)();
  };
  // The timer holds its own shared_ptr copy, freed by the destroy notify when the source goes,
  // including through g_source_remove in fire.
  once->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<std::shared_ptr<Once>*>(data);
        (*self)->timer = 0;
        if ((*self)->done) std::exchange((*self)->done, nullptr)();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Once>(once),
      [](gpointer data) { delete static_cast<std::shared_ptr<Once>*>(data); });
  // A marker job whose turn comes only after every earlier job; it then hands fire to the main
  // thread.
  run([fire] { shell::post_main(fire); });
}

}  // namespace disk
