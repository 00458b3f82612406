// The updater: reads the signed release feed, offers a strictly newer version, downloads its package with
// progress events, checks the package's signature and, where the running package can replace itself,
// installs it. No GTK here: the bridge calls it from the blocking pool and forwards its events.
//
// One job per file: version (semantic versions), manifest (settings and the feed), signature (the package's
// signature), download (https transfers with progress), install (replacing the package); this file holds the
// service that ties them together for the bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/updater/download.h"
#include "shell/updater/install.h"
#include "shell/updater/manifest.h"
#include "shell/updater/outcome.h"
#include "shell/updater/signature.h"
#include "shell/updater/version.h"

namespace updater {

// How far a package download may go.
struct DownloadLimits {
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};  // the whole transfer, however it trickles
  std::uint64_t max_bytes = 512ull << 20;                        // 512 MiB
};

class Service {
 public:
  Service(Settings settings, std::string current_version, DownloadLimits limits = {});

  // Asks the feed. No newer release: "null"; else the metadata as JSON text:
  // {"rid":N,"currentVersion":"…","version":"…","date":"…","body":"…","rawJson":{…}}.
  Outcome<std::string> check(std::chrono::milliseconds timeout);
  // Downloads the release's package into the installed package's folder (a temporary folder for a package
  // that cannot install itself), written as it comes, then verifies its signature and that the signature was
  // made for exactly the offered version, which is newer than the running one. Only a verified package is
  // kept; a failed or refused one is removed.
  Status download(std::uint64_t rid, const ProgressSink& sink);
  // Installs the verified package of an earlier download.
  Status install(std::uint64_t rid);
  // Frees the handle; an unknown id fails. A download of that handle still running is ended.
  Status close(std::uint64_t rid);

 private:
  // A downloaded package on disk: removed with its owner unless it was installed.
  struct Package {
    std::string path;
    int fd = -1;
    Package() = default;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    ~Package();
  };
  struct Handle {
    Release release;
    std::chrono::milliseconds timeout;
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
    std::mutex m;
    std::unique_ptr<Package> verified;  // the package, once its signature verified
  };
  std::shared_ptr<Handle> find(std::uint64_t rid);

  Settings settings_;
  std::string current_;
  DownloadLimits limits_;
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;
  std::uint64_t next_ = 1;
};

// The program's own updater, built from its configuration.
Service& shared();

// Removes what downloads and installs of an earlier run left half-written in the download folder (beside the
// installed package, or the temporary folder): the user's own regular files named like a package being
// downloaded (".quenlor-mail-update-XXXXXX") or one being copied into place (".<package>.update-XXXXXX"),
// last changed before `before`. Returns how many went; never fails. Blocks on the file system.
std::size_t remove_leftovers(std::chrono::system_clock::time_point before);
// The same in `folder`, for the installed package's file name `package` (none: only downloads).
std::size_t remove_leftovers_in(const std::string& folder, const std::string& package,
                                std::chrono::system_clock::time_point before);

}  // namespace updater
