// Downloads over https with progress events: the feed's manifest and the release's package.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/outcome.h"

namespace updater {

// A download's progress, as the interface receives it in the event "updater-download".
struct Progress {
  enum class Kind { started, progress, finished } kind;
  std::optional<std::uint64_t> content_length;  // started: when the server told it
  std::uint64_t chunk_length = 0;               // progress: bytes since the previous event
};
using ProgressSink = std::function<void(const Progress&)>;
// The event's payload: {"event":"Started","data":{"contentLength":N}}, {"event":"Progress","data":
// {"chunkLength":N}}, {"event":"Finished"}.
std::string progress_json(const Progress& p);

struct FetchLimits {
  std::chrono::milliseconds total{0};      // 0: no limit on the whole transfer; else its deadline
  std::chrono::milliseconds stall{30000};  // no byte for this long ends the transfer (also the connect limit)
  std::uint64_t max_bytes = 1 << 20;
};
// GETs an https URL (redirects followed, https only) with certificate and host checks against the default
// trust (SSL_CERT_FILE / SSL_CERT_DIR honoured). Progress events when a sink is given; `cancel` ends it.
Outcome<std::string> fetch(const std::string& url, const FetchLimits& limits, const ProgressSink& sink = {},
                           const std::atomic<bool>* cancel = nullptr);
// The same, writing the answer to the open file `fd` as it comes: nothing of it is held in memory. The number
// of bytes written.
Outcome<std::uint64_t> fetch_to(const std::string& url, int fd, const FetchLimits& limits,
                                const ProgressSink& sink = {}, const std::atomic<bool>* cancel = nullptr);

// An https URL with a host: the only kind of address the updater fetches.
bool is_https(std::string_view url);

}  // namespace updater
