/*
 * Thin adapters from the shell to the core's store, settings, events, queue, watchers and
 * sessions. Most forward one call; a few translate shapes: the data root becomes an optional
 * string, the two sinks are wrapped into the callbacks events::init takes, and settings are read
 * as an optional value.
 */
#include "shell/core_link.h"

#include "mail/mail.h"
#include "mail/ops.h"
#include "mail/watcher.h"
#include "store/events.h"
#include "store/files.h"
#include "store/settings.h"
#include "store/store.h"

namespace core_link {

void set_data_root(const std::string& path) {
  store::ROOT.set(path);
}

std::optional<std::string> data_root() {
  const auto* root = store::ROOT.get();
  // Before a root has been set there is nothing to report.
  if (!root) return std::nullopt;
  return root->string();
}

void migrate_previous(const std::string& config_dir) {
  settings::migrate_electron(config_dir);
}

void install_sinks(MailEventSink emit, NotifySink notify) {
  // The sinks are moved into the lambdas, so events::init holds them for as long as it keeps the
  // callbacks.
  events::init(
      [emit = std::move(emit)](model::MailEvent e) { emit(e); },
      [notify = std::move(notify)](std::string account, std::vector<model::MessageSummary> summaries) {
        notify(account, std::move(summaries));
      });
}

std::optional<model::Settings> stored_settings() {
  return store::read_json<model::Settings>(settings::path());
}

bool close_to_tray() {
  auto s = stored_settings();
  // A missing or unreadable settings file counts as close to tray.
  return !s || s->close_to_tray;
}

void start_watchers() {
  watcher::start_all();
}

// Temporary files of the store older than this are left over from a write that a crash cut short.
constexpr std::chrono::minutes kStaleTemp{5};

void clean_temp() {
  files::clean_temp();
  // Stale temp removal runs only once a root is set; files older than five minutes against now are
  // removed, and the outcome is ignored.
  if (const auto* root = store::ROOT.get())
    (void)store::remove_stale_temp(*root, std::filesystem::file_time_type::clock::now(), kStaleTemp);
}

asio::awaitable<void> flush_ops() {
  return ops::flush();
}

asio::awaitable<void> close_ops() {
  return ops::close();
}

void stop_watchers() {
  watcher::stop_all();
}

asio::awaitable<void> close_sessions() {
  return mail::close_all();
}

}  // namespace core_link
