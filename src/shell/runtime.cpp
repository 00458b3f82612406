#include "runtime.h"

#include <glib.h>

#include "net/runtime.h"

namespace shell {

asio::thread_pool& runtime() { return net::runtime(); }

asio::thread_pool& blocking_pool() { return net::blocking_pool(); }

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
