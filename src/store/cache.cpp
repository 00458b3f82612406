#include "store/cache.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <utility>

#include <sys/stat.h>

#include "store/store.h"

namespace cache {

std::mutex LOCK;

namespace {

namespace fs = std::filesystem;

fs::path account_dir(std::string_view account) {
  return store::data_path("cache", store::safe_name(account));
}

void log_write(const error::Result<void>& written) {
  if (written) return;
  const auto& e = written.error();
  std::fprintf(stderr, "[cache] %s\n", e.detail ? e.detail->c_str() : e.text().c_str());
}

// Removes a path: recursively when it is a directory (a symbolic link is removed as itself); errors ignored.
void remove_path(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::is_directory(st))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

}  // namespace

std::vector<model::Folder> load_folders(std::string_view account) {
  return store::read_json<std::vector<model::Folder>>(account_dir(account) / "folders.json")
      .value_or(std::vector<model::Folder>{});
}

void save_folders(std::string_view account, const std::vector<model::Folder>& folders) {
  log_write(store::write_json(account_dir(account) / "folders.json", folders, store::Sync::None));
}

fs::path folder_file(std::string_view account, std::string_view folder) {
  return account_dir(account) / "folders" / (store::safe_name(folder) + ".json");
}

std::optional<FolderCache> load_folder(std::string_view account, std::string_view folder) {
  return store::read_json<FolderCache>(folder_file(account, folder));
}

void save_folder(std::string_view account, std::string_view folder, FolderCache& record) {
  if (record.messages.size() > kMaxSummaries) {
    record.messages.resize(kMaxSummaries);
    record.has_more = true;
  }
  log_write(store::write_json(folder_file(account, folder), record, store::Sync::None));
}

void drop_folder(std::string_view account, std::string_view folder) {
  // An empty name would address the parent: every folder's bodies, or every account.
  if (account.empty() || folder.empty()) return;
  remove_path(folder_file(account, folder));
  remove_path(body_dir(account, folder));
}

void drop_account(std::string_view account) {
  if (account.empty()) return;
  remove_path(account_dir(account));
}

fs::path body_dir(std::string_view account, std::string_view folder) {
  return account_dir(account) / "bodies" / store::safe_name(folder);
}

fs::path body_file(std::string_view account, std::string_view folder, std::uint32_t uid) {
  return body_dir(account, folder) / (std::to_string(uid) + ".json");
}

void save_body(const model::MessageDetail& detail) {
  log_write(
      store::write_json(body_file(detail.account_id, detail.folder, detail.uid), detail, store::Sync::None));

  std::error_code ec;
  fs::directory_iterator it(body_dir(detail.account_id, detail.folder), ec);
  if (ec) return;
  struct Body {
    struct timespec mtime;
    fs::path path;
  };
  std::vector<Body> bodies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;  // the store's ".tmp" files never count
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    bodies.push_back(Body{st.st_mtim, path});
  }
  if (bodies.size() <= kMaxBodies) return;
  std::sort(bodies.begin(), bodies.end(), [](const Body& a, const Body& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.path) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.path);
  });
  for (std::size_t i = 0; i < bodies.size() - kMaxBodies; ++i) remove_path(bodies[i].path);
}

void forget(std::string_view account, std::string_view folder, const std::vector<std::uint32_t>& uids) {
  {
    std::lock_guard<std::mutex> lock(LOCK);
    if (auto record = load_folder(account, folder)) {
      const std::set<std::uint32_t> gone(uids.begin(), uids.end());
      std::erase_if(record->messages, [&](const model::MessageSummary& m) { return gone.contains(m.uid); });
      save_folder(account, folder, *record);
    }
  }
  if (account.empty() || folder.empty()) return;
  for (std::uint32_t uid : uids) remove_path(body_file(account, folder, uid));
}

void update(std::string_view account, std::string_view folder, const Change& change) {
  std::lock_guard<std::mutex> lock(LOCK);
  auto record = load_folder(account, folder);
  if (!record) return;
  change(record->messages);
  save_folder(account, folder, *record);
}

Change flag_change(std::set<std::uint32_t> uids, std::string flag, bool value) {
  return
      [uids = std::move(uids), flag = std::move(flag), value](std::vector<model::MessageSummary>& messages) {
        bool model::MessageSummary::*field = &model::MessageSummary::answered;
        if (flag == "\\Seen")
          field = &model::MessageSummary::seen;
        else if (flag == "\\Flagged")
          field = &model::MessageSummary::flagged;
        for (auto& m : messages)
          if (uids.contains(m.uid)) m.*field = value;
      };
}

}  // namespace cache
