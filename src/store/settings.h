// The application settings in "settings.json" and the one-time import of the previous desktop edition's
// files.
//
// Nothing keeps the settings in memory: every reader reads the file anew and takes the defaults (theme
// "system", conversations on, autostart off, close to tray on) when it is missing, unreadable or unparsable.
#pragma once

#include <filesystem>
#include <functional>

#include "records/error.h"
#include "records/model.h"

namespace settings {

// "settings.json" under the data root.
std::filesystem::path path();

// The stored settings, or the defaults when there are none.
model::Settings get();

// Applies the fields present in `patch` to the stored settings (or the defaults) and stores the result, which
// it returns. A file that exists but cannot be read or parsed is kept aside first
// (store::write_json_keeping). A failed write is logged as "[settings] <error>" and returned (code
// "storage"); the file keeps the settings it had.
error::Result<model::Settings> set(const model::SettingsPatch& patch);

// Runs at every start, after the first-run import and before the settings are first read: a "settings.json"
// that exists but cannot be read or parsed (a damaged or cut-off copy from a backup) is kept aside by the
// store, which says so once on standard error, and replaced by the defaults with "autostart" as
// `autostart_entry` says (called only then: whether the launch-at-login entry exists), so that the switch
// shows what the desktop does. Nothing later reports the file again or overwrites it unseen. A file that
// cannot be kept aside is left as it is. Returns whether the file was replaced.
bool recover(const std::function<bool()>& autostart_entry);

// Runs at every start (on the main thread, before anything else of the core): as long as the data root has no
// "accounts.json", takes over "accounts.json", "settings.json", "contacts.json" and the "drafts" files of the
// first of "Quenlor Mail", "quenlor-mail", "quenlor-mail-desktop" in `config_dir` that has an account file.
// Every copied file gets mode 0600. Never fails; the only line it may print is the store's report of an
// unparsable old account list.
void migrate_electron(const std::filesystem::path& config_dir);

}  // namespace settings
