#include "runtime.h"

#include <glib.h>

#include <algorithm>
#include <thread>

namespace shell {

asio::thread_pool& runtime() {
  static asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

void post_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
