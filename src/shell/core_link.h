// Where the shell calls into the core's store, settings, events, operation queue, watchers and sessions.
// Each function is the one call site of its core service; a service the core does not have yet is marked
// "not in the core yet" and does the least that is true without it.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/model.h"

namespace core_link {

using MailEventSink = std::function<void(const model::MailEvent&)>;
using NotifySink = std::function<void(const std::string& account_id, std::vector<model::MessageSummary>)>;

// store::ROOT (a root set earlier is kept).
void set_data_root(const std::string& path);
// The data root, once set (the start-up hook's value).
std::optional<std::string> data_root();
// settings::migrate_electron.
void migrate_previous(const std::string& config_dir);
// events::init.
void install_sinks(MailEventSink emit, NotifySink notify);
// settings.json as stored; nothing when it is missing, unreadable or broken.
std::optional<model::Settings> stored_settings();
// The close rule's reading of settings.json: unreadable counts as "go to the tray".
bool close_to_tray();
// watcher::start_all.
void start_watchers();
// files::clean_temp and store::remove_stale_temp over the data root (blocking).
void clean_temp();
// ops::flush.
asio::awaitable<void> flush_ops();
// ops::close: the exit's flush, after which nothing scheduled waits any more.
asio::awaitable<void> close_ops();
// watcher::stop_all.
void stop_watchers();
// mail::close_all.
asio::awaitable<void> close_sessions();

}  // namespace core_link
