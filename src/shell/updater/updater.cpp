/*
 * Runs the update flow for the bridge. check asks each configured endpoint in turn, and for a
 * strictly newer release it registers a Handle under a fresh resource id in a map guarded by m_.
 * download writes that release's package to a temporary file, checks its signature and version
 * binding, and only then keeps it as the handle's verified Package. install moves the verified
 * package into place, and close drops the handle and cancels its transfer. The free functions
 * clear half-written files that an earlier run left behind.
 */
#include "shell/updater/updater.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "records/json.h"
#include "shell/config.h"
#include "store/store.h"

namespace updater {

namespace {

// Caps the manifest body that fetch may return.
constexpr std::uint64_t kMaxManifest = 1u << 20;  // 1 MiB
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// When this many handles exist, check cancels and drops the lowest id. Ids only grow, so that is
// the oldest handle.
constexpr std::size_t kMaxHandles = 16;
// A package being downloaded: this and six characters of mkstemp.
constexpr std::string_view kDownloadPrefix = ".quenlor-mail-update-";

// Where a package is downloaded to: beside the installed package, so that installing is a rename.
Outcome<std::string> download_folder() {
  // A package that cannot install itself still downloads for verification, into the temporary
  // folder.
  if (bundle_type() != "appimage") return std::string(g_get_tmp_dir());
  auto installed = installed_file(g_getenv("APPIMAGE"));
  if (!installed) return Outcome<std::string>::failure(installed.error());
  // Cuts the path at its last slash, so "/home/u/Apps/q.AppImage" gives "/home/u/Apps".
  return installed->substr(0, installed->rfind('/'));
}

}  // namespace

// A cleared path means the file must stay, either because it was installed or because it was never
// created.
Service::Package::~Package() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) unlink(path.c_str());
}

Service::Service(Settings settings, std::string current_version, DownloadLimits limits)
    : settings_(std::move(settings)), current_(std::move(current_version)), limits_(limits) {}

// Returns shared ownership so that a download keeps its handle alive even after close erases it
// from the map.
std::shared_ptr<Service::Handle> Service::find(std::uint64_t rid) {
  std::lock_guard lock(m_);
  auto it = handles_.find(rid);
  return it == handles_.end() ? nullptr : it->second;
}

Outcome<std::string> Service::check(std::chrono::milliseconds timeout) {
  using R = Outcome<std::string>;
  // A zero or negative timeout falls back to 30 seconds.
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  auto current = parse_version(current_);
  if (!current) return R::failure("the running version " + current_ + " is not a semantic version");
  if (settings_.endpoints.empty()) return R::failure("no update endpoint is configured");
  std::string last_error;
  // A failing endpoint only records its error and the next one is tried. The last error is
  // reported when none succeeds.
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_https(endpoint)) {
      last_error = "the update endpoint is not https: " + endpoint;
      continue;
    }
    auto body = fetch(endpoint, FetchLimits{timeout, timeout, kMaxManifest});
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto release = read_manifest(*body, platform_keys());
    if (!release) {
      last_error = release.error();
      continue;
    }
    // Only a strictly newer release is offered: never the running version, never a downgrade.
    if (compare(release->parsed, *current) <= 0) return std::string("null");

    auto handle = std::make_shared<Handle>();
    handle->release = *release;
    handle->timeout = timeout;
    std::uint64_t rid;
    {
      std::lock_guard lock(m_);
      rid = next_++;
      // Setting cancel on an evicted handle ends any download still holding it.
      while (handles_.size() >= kMaxHandles) {
        handles_.begin()->second->cancel = true;
        handles_.erase(handles_.begin());
      }
      handles_.emplace(rid, handle);
    }
    json::Value::Object meta;
    meta.emplace_back("rid", json::Value(rid));
    meta.emplace_back("currentVersion", json::Value(current_));
    meta.emplace_back("version", json::Value(release->version));
    if (release->pub_date) meta.emplace_back("date", json::Value(*release->pub_date));
    if (release->notes) meta.emplace_back("body", json::Value(*release->notes));
    // If the raw manifest does not parse again, rawJson gets a default json::Value.
    auto raw = json::parse(release->raw_json);
    meta.emplace_back("rawJson", raw ? std::move(*raw) : json::Value());
    return json::write(json::Value(std::move(meta)));
  }
  return R::failure(last_error);
}

Status Service::download(std::uint64_t rid, const ProgressSink& sink) {
  auto h = find(rid);
  if (!h) return Status::failure("resource id " + std::to_string(rid) + " is invalid");
  // Only one download per handle may run at a time. Idle resets the flag on every return path
  // below.
  if (h->busy.exchange(true)) return Status::failure("this update is already being downloaded");
  struct Idle {
    std::atomic<bool>& busy;
    ~Idle() { busy = false; }
  } idle{h->busy};
  {
    std::lock_guard lock(h->m);
    // Dropping an earlier verified package deletes its file, so a failed repeat download leaves
    // nothing installable.
    h->verified.reset();
  }
  auto running = parse_version(current_);
  if (!running) return Status::failure("the running version " + current_ + " is not a semantic version");
  auto folder = download_folder();
  if (!folder) return Status::failure(folder.error());
  auto package = std::make_unique<Package>();
  package->path = *folder + "/" + std::string(kDownloadPrefix) + "XXXXXX";
  package->fd = mkostemp(package->path.data(), O_CLOEXEC);
  if (package->fd < 0) {
    const int e = errno;
    package->path.clear();
    return Status::failure("cannot write the update into " + *folder + ": " + std::strerror(e));
  }
  // The deadline bounds the whole transfer and h->timeout the wait. close or eviction can stop the
  // transfer through h->cancel.
  auto fetched = fetch_to(h->release.url, package->fd,
                          FetchLimits{limits_.deadline, h->timeout, limits_.max_bytes}, sink, &h->cancel);
  // On this and every later failure, package goes out of scope, which closes and removes the
  // partial file.
  if (!fetched) return Status::failure(fetched.error());
  auto comment = verify_file_signature(package->fd, h->release.signature, settings_.pubkey);
  if (!comment) return Status::failure(comment.error() + "; nothing was installed");
  // A valid signature is not enough: its trusted comment must name exactly this release's version,
  // and that version must be newer.
  if (auto bound = check_signed_version(*comment, h->release, *running); !bound) return bound;
  // Holds the same lock as install, so install never sees a half-set package.
  std::lock_guard lock(h->m);
  h->verified = std::move(package);
  return ok();
}

Status Service::install(std::uint64_t rid) {
  auto h = find(rid);
  if (!h) return Status::failure("resource id " + std::to_string(rid) + " is invalid");
  if (bundle_type() != "appimage")
    return Status::failure(
        "this package cannot install updates itself; install the new version with the system's "
        "package manager");
  std::lock_guard lock(h->m);
  if (!h->verified) return Status::failure("the update has not been downloaded and verified");
  // On failure the verified package stays, so install can be called again.
  auto installed = install_file(h->verified->fd, h->verified->path, g_getenv("APPIMAGE"));
  if (installed) {
    h->verified->path.clear();  // renamed into place, or copied and removed
    // Resetting closes the descriptor. The file is not removed, because its path was cleared.
    h->verified.reset();
  }
  return installed;
}

Status Service::close(std::uint64_t rid) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(m_);
    auto it = handles_.find(rid);
    if (it == handles_.end()) return Status::failure("resource id " + std::to_string(rid) + " is invalid");
    // The handle is moved out under the lock, while cancel is set outside it. A running download
    // still owns its own reference.
    h = std::move(it->second);
    handles_.erase(it);
  }
  h->cancel = true;
  return ok();
}

namespace {
// Whether `name` is `prefix` and the six characters mkstemp fills in.
bool temp_of(std::string_view name, std::string_view prefix) {
  // Matches, for example, ".quenlor-mail-update-a1B2c3", but not the prefix with five or seven
  // trailing characters.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!g_ascii_isalnum(c)) return false;
  return true;
}
}  // namespace

std::size_t remove_leftovers_in(const std::string& folder, const std::string& package,
                                std::chrono::system_clock::time_point before) {
  GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (!dir) return 0;
  // For the package "q.AppImage" this gives ".q.AppImage.update-". With no package name, only
  // download leftovers are matched.
  const std::string copying = package.empty() ? std::string() : "." + package + ".update-";
  std::size_t removed = 0;
  while (const char* entry = g_dir_read_name(dir)) {
    const std::string_view name(entry);
    if (!temp_of(name, kDownloadPrefix) && (copying.empty() || !temp_of(name, copying))) continue;
    const std::string path = folder + "/" + entry;
    struct stat st {};
    // Because lstat does not follow links, a symlink is not a regular file here and is skipped.
    // Files of other users, and files that store::modified_before does not report as older than
    // `before`, are skipped too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        !store::modified_before(st, before))
      continue;
    // A failed unlink is neither counted nor reported.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  g_dir_close(dir);
  return removed;
}

std::size_t remove_leftovers(std::chrono::system_clock::time_point before) {
  auto folder = download_folder();
  if (!folder) return 0;
  std::string package;
  if (bundle_type() == "appimage")
    if (auto installed = installed_file(g_getenv("APPIMAGE")))
      package = installed->substr(installed->rfind('/') + 1);
  return remove_leftovers_in(*folder, package, before);
}

Service& shared() {
  // Built once, on the first call. If the settings cannot be read, default Settings are used.
  static Service service = [] {
    auto settings = read_settings(config::updater_settings_json());
    Settings s = settings ? *settings : Settings{};
#ifdef QUENLOR_AUTOMATION
    // Only the test build lets end-to-end tests point it at a local feed signed with a key of their own.
    if (const char* endpoint = g_getenv("QUENLOR_TEST_UPDATE_ENDPOINT")) s.endpoints = {endpoint};
    if (const char* key = g_getenv("QUENLOR_TEST_UPDATE_PUBKEY")) s.pubkey = key;
#endif
    return Service(std::move(s), std::string(config::VERSION));
  }();
  return service;
}

}  // namespace updater
