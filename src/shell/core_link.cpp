#include "core_link.h"

#include <glib.h>

#include <cstdio>
#include <mutex>

#include "files.h"
#include "json.h"

namespace core_link {

namespace {
// Not in the core yet (store::ROOT): the root lives here until the store module holds it.
std::mutex root_mutex;
std::optional<std::string> root;
// Not in the core yet (events::EMIT / events::NOTIFY).
MailEventSink emit_sink;
NotifySink notify_sink;
}  // namespace

void set_data_root(const std::string& path) {
  std::lock_guard lock(root_mutex);
  if (!root) root = path;
}

std::optional<std::string> data_root() {
  std::lock_guard lock(root_mutex);
  return root;
}

void migrate_previous(const std::string&) {
  // Not in the core yet (settings::migrate_electron): no previous files are imported.
}

void install_sinks(MailEventSink emit, NotifySink notify) {
  // Not in the core yet (events::init): kept set-once here.
  if (!emit_sink) emit_sink = std::move(emit);
  if (!notify_sink) notify_sink = std::move(notify);
}

std::optional<model::Settings> stored_settings() {
  // Not in the core yet (store::read_json + settings): read settings.json directly.
  auto dir = data_root();
  if (!dir) return std::nullopt;
  const std::string path = *dir + "/settings.json";
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return std::nullopt;
  auto parsed = json::read<model::Settings>(std::string_view(text, len));
  g_free(text);
  if (!parsed) {
    std::fprintf(stderr, "[store] %s: %s\n", path.c_str(), parsed.error().c_str());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

bool close_to_tray() {
  auto s = stored_settings();
  return !s || s->close_to_tray;
}

void start_watchers() {
  // Not in the core yet (watcher::start_all): no account is watched.
}

void clean_temp() { files::clean_temp(); }

asio::awaitable<void> flush_ops() {
  // Not in the core yet (ops::flush): there is no operation queue to run.
  co_return;
}

void stop_watchers() {
  // Not in the core yet (watcher::stop_all).
}

asio::awaitable<void> close_sessions() {
  // Not in the core yet (mail::close_all): no session is ever opened.
  co_return;
}

}  // namespace core_link
