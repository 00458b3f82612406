/*
 * Performs single HTTPS GET requests with libcurl for the updater, keeping the answer in memory or
 * streaming it into a file descriptor. fetch and fetch_to each create a Transfer and hand it to
 * perform, which configures curl and points its write and progress callbacks at that Transfer.
 * on_write enforces the size limit, stores the bytes and batches progress events, while
 * on_progress checks cancellation, the stall limit and the overall deadline. The flags these
 * callbacks set let perform turn curl's generic abort code into a specific failure text once the
 * transfer ends.
 */
#include "shell/updater/download.h"

#include <curl/curl.h>
#include <glib.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "shell/config.h"
#include "store/files.h"

namespace updater {

namespace {
using Clock = std::chrono::steady_clock;
// Progress events are gathered into one per this interval.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
}  // namespace

bool is_https(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok = scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && *host;
  g_uri_unref(uri);
  return ok;
}

// Finished carries no data object; Kind::finished leaves the switch and shares the final return.
std::string progress_json(const Progress& p) {
  switch (p.kind) {
    case Progress::Kind::started:
      return p.content_length
                 ? R"({"event":"Started","data":{"contentLength":)" + std::to_string(*p.content_length) + "}}"
                 : R"({"event":"Started","data":{}})";
    case Progress::Kind::progress:
      return R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(p.chunk_length) + "}}";
    case Progress::Kind::finished:
      break;
  }
  return R"({"event":"Finished"})";
}

namespace {

// State shared by perform and both curl callbacks during one transfer. The flags record which
// check ended it, because a callback's refusal reaches curl only as a generic error.
struct Transfer {
  CURL* curl = nullptr;
  const FetchLimits* limits = nullptr;
  const ProgressSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::string body;  // the answer, unless it goes to a file
  int fd = -1;       // the file the answer is written to as it comes
  std::uint64_t received = 0;
  bool started = false, too_large = false, stalled = false, overdue = false, cancelled = false,
       unwritten = false;
  int write_error = 0;
  std::uint64_t pending = 0;
  // All three times start together, so a server that never sends a first byte counts as stalled
  // from the start.
  Clock::time_point begun = Clock::now(), last_byte = begun, last_event = begun;

  void emit(Progress p) const {
    if (sink && *sink) (*sink)(p);
  }
  // Sends the bytes gathered since the last event as one Progress event, if there are any, and
  // restarts the interval.
  void flush() {
    if (pending) emit({Progress::Kind::progress, std::nullopt, std::exchange(pending, 0)});
    last_event = Clock::now();
  }
  // Started is sent once, on the first byte or at the end of an empty successful transfer, when
  // curl knows the Content-Length; -1 means the server sent none.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    emit({Progress::Kind::started,
          length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt, 0});
    last_event = Clock::now();
  }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The limit is checked before anything is kept. Example with the default 1048576 bytes: 1040000
  // received plus a 16384-byte chunk gives 1056384, so the chunk is refused, and returning 0 makes
  // curl abort with a write error.
  if (t.received + n > t.limits->max_bytes) {
    t.too_large = true;
    return 0;
  }
  if (t.fd >= 0) {
    if (const int err = files::write_all(t.fd, std::string_view(data, n))) {
      t.unwritten = true;
      t.write_error = err;
      return 0;
    }
  } else {
    t.body.append(data, n);
  }
  t.received += n;
  t.last_byte = Clock::now();
  // Started goes out before this chunk's bytes are counted into a Progress event, so the interface
  // sees them in that order.
  t.start();
  t.pending += n;
  // At most one event per 100 ms: 16 KiB arriving every 10 ms gives one event of about 160 KiB.
  if (t.last_byte - t.last_event >= kProgressEvery) t.flush();
  return n;
}

// curl calls this periodically even while no data arrives, which is what lets the stall check
// fire; any nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel && t.cancel->load()) {
    t.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (t.limits->stall.count() > 0 && now - t.last_byte > t.limits->stall) {
    t.stalled = true;
    return 1;
  }
  if (t.limits->total.count() > 0 && now - t.begun > t.limits->total) {
    t.overdue = true;
    return 1;
  }
  return 0;
}

// libcurl keeps Debian's fixed CA file; this gives it the same trust as the rest of the program
// (SSL_CERT_FILE and SSL_CERT_DIR included).
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace

namespace {

// The transfer itself; its failure's text, nothing on success.
std::optional<std::string> perform(const std::string& url, const FetchLimits& limits,
                                   const ProgressSink& sink, const std::atomic<bool>* cancel, Transfer& t) {
  if (!is_https(url)) return "refused to fetch an address that is not https: " + url;
  static std::once_flag once;
  // Global libcurl initialisation runs once per process, before the first handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::string("the download could not be started");
  t.curl = curl;
  t.limits = &limits;
  t.sink = &sink;
  t.cancel = cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json, application/octet-stream");
  const std::string agent = "quenlor-mail/" + std::string(config::VERSION);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only https is allowed, for redirect targets too; a redirect to another scheme ends with
  // CURLE_UNSUPPORTED_PROTOCOL, reported below.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  // A cache timeout of 0 keeps curl from reusing a cached CA store, so each transfer loads the
  // current trust.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // HTTP statuses of 400 and above become CURLE_HTTP_RETURNED_ERROR instead of an error page
  // stored as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // curl's own deadline backs up the check in on_progress, and the stall limit also bounds
  // connecting.
  if (limits.total.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.stall.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stall.count()));

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc == CURLE_OK) {
    // On success an empty answer still gets its Started event, and the last batched bytes are sent
    // before Finished.
    t.start();
    t.flush();
    t.emit({Progress::Kind::finished, std::nullopt, 0});
    return std::nullopt;
  }
  // Whatever came before the failure is told too: the events add up to the bytes received, also when the
  // last of them came within the interval between two events.
  if (t.started) t.flush();
  // The callbacks' flags are checked before rc, which only says that a callback stopped the
  // transfer.
  if (t.cancelled) return std::string("the download was cancelled");
  if (t.too_large) return "the answer is larger than " + std::to_string(limits.max_bytes) + " bytes";
  if (t.unwritten) return "the download cannot be written: " + std::string(std::strerror(t.write_error));
  if (t.stalled) return std::string("the update server timed out");
  if (t.overdue || rc == CURLE_OPERATION_TIMEDOUT) {
    // A deadline equal to the stall limit (the feed's check) is one time-out.
    if (limits.total == limits.stall) return std::string("the update server timed out");
    // Example: a deadline of 120000 ms reads "120 s", one of 1500 ms reads "1500 ms".
    const auto ms = limits.total.count();
    return "the download did not finish within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  if (rc == CURLE_HTTP_RETURNED_ERROR)
    return "the update server answered with status " + std::to_string(status);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::string("the update server redirected to an address that is not https");
  // curl's error buffer, when filled, is more specific than the generic text for rc.
  return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

}  // namespace

Outcome<std::string> fetch(const std::string& url, const FetchLimits& limits, const ProgressSink& sink,
                           const std::atomic<bool>* cancel) {
  Transfer t;
  if (auto failed = perform(url, limits, sink, cancel, t)) return Outcome<std::string>::failure(*failed);
  return std::move(t.body);
}

// The descriptor is written from its current position and left open; the returned count is the
// number of bytes received.
Outcome<std::uint64_t> fetch_to(const std::string& url, int fd, const FetchLimits& limits,
                                const ProgressSink& sink, const std::atomic<bool>* cancel) {
  Transfer t;
  t.fd = fd;
  if (auto failed = perform(url, limits, sink, cancel, t)) return Outcome<std::uint64_t>::failure(*failed);
  return t.received;
}

}  // namespace updater
