#include "store/drafts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

#include "records/text.h"
#include "store/store.h"

namespace drafts {

Allowed ALLOWED;

namespace {

namespace fs = std::filesystem;

// The path by its components: repeated separators, "." components and a trailing separator do not count.
std::string path_key(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out.push_back('/');
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(pos, end - pos);
    if (!comp.empty() && comp != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += comp;
    }
    pos = end + 1;
  }
  return out;
}

void allow(std::string_view path) {
  std::string key = path_key(path);
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(ALLOWED.mutex);
  if (!ALLOWED.paths) ALLOWED.paths.emplace();
  ALLOWED.paths->insert(std::move(key));
}

error::MailError os_error(const std::error_code& ec) {
  return error::MailError::storage(ec.value());
}

// How often each draft was removed while the program runs. A save takes seconds on a slow disk; one that was
// under way when its draft was removed (sent, discarded, stored on the server) must not bring the file back.
struct Removals {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> count;
};

Removals& removals() {
  static Removals r;
  return r;
}

std::uint64_t removals_of(const std::string& id) {
  std::lock_guard lock(removals().mutex);
  const auto it = removals().count.find(id);
  return it == removals().count.end() ? 0 : it->second;
}

}  // namespace

fs::path file(std::string_view id) {
  return store::data_path("drafts", store::safe_name(id) + ".json");
}

error::Result<void> save(const model::Draft& draft) {
  model::Draft copy = draft;
  copy.updated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  restrict(copy.attachments);
  const std::uint64_t removed_before = removals_of(copy.id);
  auto written = store::write_json(file(copy.id), copy);
  if (!written) {
    const auto& e = written.error();
    std::fprintf(stderr, "[drafts] %s\n", e.detail ? e.detail->c_str() : e.text().c_str());
    return written;
  }
  // Removed while this save was under way: the removal stands.
  std::lock_guard lock(removals().mutex);
  const auto removed = removals().count.find(copy.id);
  if (removed != removals().count.end() && removed->second != removed_before) {
    std::error_code ignored;
    fs::remove(file(copy.id), ignored);
  }
  return written;
}

error::Result<void> remove(std::string_view id) {
  const fs::path path = file(id);
  // Counted and done under the lock, so that a save that ends meanwhile sees the removal (see save).
  std::lock_guard lock(removals().mutex);
  ++removals().count[std::string(id)];
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return os_error(ec);
  // Nothing to remove (a send removes its draft as soon as the message is out, the queue once more after it):
  // no unlink, which a slow disk holds even for a file that is not there.
  if (st.type() == fs::file_type::not_found)
    return os_error(std::make_error_code(std::errc::no_such_file_or_directory));
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else if (!fs::remove(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return os_error(ec);
  return {};
}

std::vector<model::Draft> pending() {
  std::vector<model::Draft> out;
  std::error_code ec;
  fs::directory_iterator it(store::data_path("drafts"), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // A save writes "<name>.<hex>.tmp" and renames it; one left behind is a copy of a draft, not another one.
    if (path.filename().native().ends_with(".tmp")) continue;
    if (auto draft = store::read_json<model::Draft>(path)) out.push_back(std::move(*draft));
  }
  for (const auto& d : out)
    for (const auto& a : d.attachments)
      if (a.path) allow(*a.path);
  std::stable_sort(out.begin(), out.end(),
                   [](const model::Draft& a, const model::Draft& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::vector<model::OutgoingAttachment> pick(const std::vector<std::string>& paths) {
  std::vector<model::OutgoingAttachment> out;
  for (const auto& path : paths) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    allow(path);
    const auto name = text::last_component(path);
    if (!name || !text::valid_utf8(path)) continue;
    out.push_back(model::OutgoingAttachment{text::repair_utf8(*name), static_cast<std::uint64_t>(st.st_size),
                                            path, std::nullopt});
  }
  return out;
}

void restrict(std::vector<model::OutgoingAttachment>& attachments) {
  std::erase_if(attachments,
                [](const model::OutgoingAttachment& a) { return a.path && !is_allowed(*a.path); });
}

bool is_allowed(std::string_view path) {
  const std::string key = path_key(path);
  std::lock_guard<std::mutex> lock(ALLOWED.mutex);
  return ALLOWED.paths && !ALLOWED.paths->empty() && ALLOWED.paths->contains(key);
}

std::vector<model::OutgoingAttachment> pick_attachments(const OpenDialog& dialog) {
  auto picked = dialog();
  if (!picked) return {};
  return pick(files::local_paths(*picked));
}

}  // namespace drafts
