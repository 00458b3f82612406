/*
 * Hands out the two thread pools kept by net and posts callbacks onto a GLib loop, each as a
 * one-shot idle source.
 */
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

void post_to(GMainContext* context, std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The heap copy of fn is deleted by the destroy notify once the source is gone, and returning
  // G_SOURCE_REMOVE makes fn run at most once.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  // The attached context holds its own reference, so dropping ours here leaves the source alive
  // until it has run.
  g_source_unref(source);
}

void post_main(std::function<void()> fn) {
  post_to(g_main_context_default(), std::move(fn));
}

}  // namespace shell
