#include "shell/runtime.h"

#include <glib.h>

#include "net/runtime.h"

namespace shell {

asio::thread_pool& runtime() {
  return net::runtime();
}

asio::thread_pool& blocking_pool() {
  return net::blocking_pool();
}

void post_main(std::function<void()> fn) {
  // Always a source of the main loop, never a direct call: g_main_context_invoke would run fn on the calling
  // thread whenever it catches the default context unowned between two iterations of the loop.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace shell
