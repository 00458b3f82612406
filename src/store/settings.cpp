#include "store/settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "store/store.h"

namespace settings {

namespace {

constexpr const char* kSources[] = {"Quenlor Mail", "quenlor-mail", "quenlor-mail-desktop"};

// Whether the path's metadata can be read (symbolic links followed).
bool has_metadata(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the bytes of `from` to `to` with the store's atomic write, so the copy has mode 0600 like every
// other file of the data root (the previous edition's files may have been readable by everyone).
bool copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = store::read_file(from);
  if (!bytes) return false;
  return store::write_file(to, *bytes).ok();
}

// The extension after the last dot of a file name, a leading dot not counting ("" when there is none).
std::string extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

void report_failed(const error::MailError& e) {
  const std::string line = "[settings] " + e.detail.value_or("write failed") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::filesystem::path path() {
  return store::data_path("settings.json");
}

model::Settings get() {
  return store::read_json<model::Settings>(path()).value_or(model::Settings{});
}

error::Result<model::Settings> set(const model::SettingsPatch& patch) {
  model::Settings s = get();
  if (patch.theme) s.theme = *patch.theme;
  if (patch.conversations) s.conversations = *patch.conversations;
  if (patch.autostart) s.autostart = *patch.autostart;
  if (patch.close_to_tray) s.close_to_tray = *patch.close_to_tray;
  if (auto written = store::write_json_keeping(path(), s); !written) {
    report_failed(written.error());
    return std::move(written).error();
  }
  return s;
}

bool recover(const std::function<bool()>& autostart_entry) {
  std::string why;
  if (store::file_state<model::Settings>(path(), &why) != store::FileState::Unreadable) return false;
  if (!store::keep_aside(path(), why)) return false;
  model::Settings s;
  s.autostart = autostart_entry();
  if (auto written = store::write_json(path(), s); !written) {
    report_failed(written.error());
    return false;
  }
  return true;
}

void migrate_electron(const std::filesystem::path& config_dir) {
  // 1. The account list exists (whatever it holds): imported before, or set up by the user.
  const auto accounts_path = store::data_path("accounts.json");
  if (has_metadata(accounts_path)) return;

  // 2. The first source directory with an account file.
  std::filesystem::path source;
  for (const char* name : kSources) {
    if (is_regular(config_dir / name / "accounts.json")) {
      source = config_dir / name;
      break;
    }
  }
  if (source.empty()) return;

  // 3.-4. The accounts, in this program's own form.
  auto accounts = store::read_json<std::vector<model::Account>>(source / "accounts.json");
  if (!accounts || accounts->empty()) return;
  if (!store::write_json(accounts_path, *accounts)) return;

  // 5. Settings and address book, unless the data root has its own.
  for (const char* name : {"settings.json", "contacts.json"}) {
    const auto target = store::data_path(name);
    if (!has_metadata(target)) copy_private(source / name, target);
  }

  // 6. The local drafts: every "*.json" file, replacing one of the same name.
  std::error_code ec;
  std::filesystem::directory_iterator it(source / "drafts", ec);
  if (ec) return;
  std::filesystem::create_directories(store::data_path("drafts"), ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename();
    if (extension(name.native()) != "json") continue;
    copy_private(it->path(), store::data_path("drafts", name));
  }
}

}  // namespace settings
