#include "shell/updater/download.h"

#include <curl/curl.h>
#include <glib.h>
#include <openssl/ssl.h>

#include <mutex>

#include "shell/config.h"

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

struct Transfer {
  CURL* curl = nullptr;
  const FetchLimits* limits = nullptr;
  const ProgressSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::string body;
  bool started = false, too_large = false, stalled = false, cancelled = false;
  std::uint64_t pending = 0;
  Clock::time_point last_byte = Clock::now(), last_event = Clock::now();

  void emit(Progress p) const {
    if (sink && *sink) (*sink)(p);
  }
  void flush() {
    if (pending) emit({Progress::Kind::progress, std::nullopt, std::exchange(pending, 0)});
    last_event = Clock::now();
  }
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
  if (t.body.size() + n > t.limits->max_bytes) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  t.last_byte = Clock::now();
  t.start();
  t.pending += n;
  if (t.last_byte - t.last_event >= kProgressEvery) t.flush();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel && t.cancel->load()) {
    t.cancelled = true;
    return 1;
  }
  if (t.limits->stall.count() > 0 && Clock::now() - t.last_byte > t.limits->stall) {
    t.stalled = true;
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

Outcome<std::string> fetch(const std::string& url, const FetchLimits& limits, const ProgressSink& sink,
                           const std::atomic<bool>* cancel) {
  using R = Outcome<std::string>;
  if (!is_https(url)) return R::failure("refused to fetch an address that is not https: " + url);
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return R::failure("the download could not be started");
  Transfer t;
  t.curl = curl;
  t.limits = &limits;
  t.sink = &sink;
  t.cancel = cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json, application/octet-stream");
  const std::string agent = "quenlor-mail/" + std::string(config::VERSION);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (limits.total.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.stall.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stall.count()));

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc == CURLE_OK) {
    t.start();
    t.flush();
    t.emit({Progress::Kind::finished, std::nullopt, 0});
    return std::move(t.body);
  }
  if (t.cancelled) return R::failure("the download was cancelled");
  if (t.too_large)
    return R::failure("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
  if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) return R::failure("the update server timed out");
  if (rc == CURLE_HTTP_RETURNED_ERROR)
    return R::failure("the update server answered with status " + std::to_string(status));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return R::failure("the update server redirected to an address that is not https");
  return R::failure(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

}  // namespace updater
