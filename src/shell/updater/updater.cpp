#include "shell/updater/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "records/json.h"
#include "shell/config.h"

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxManifest = 1u << 20;     // 1 MiB
constexpr std::uint64_t kMaxPackage = 512ull << 20;  // 512 MiB
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr std::size_t kMaxHandles = 16;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `numeric_rule`.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  for (auto part : split(s, '.')) {
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!is_ident_char(c)) return std::nullopt;
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool is_https(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok = scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && *host;
  g_uri_unref(uri);
  return ok;
}

const json::Value* optional_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string key_id_hex(std::string_view id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

// ---- versions ----

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release follows its pre-releases
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifier(a.pre[i], b.pre[i])) return c;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- settings and manifest ----

Outcome<Settings> read_settings(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v || !v->is_object()) return Outcome<Settings>::failure("the updater settings are not a JSON object");
  Settings s;
  const json::Value* endpoints = v->find("endpoints");
  if (!endpoints || !endpoints->is_array())
    return Outcome<Settings>::failure("the updater settings have no endpoints");
  for (const auto& e : endpoints->as_array()) {
    if (!e.is_string()) return Outcome<Settings>::failure("an update endpoint is not a text");
    s.endpoints.push_back(e.as_string());
  }
  const json::Value* key = v->find("pubkey");
  if (!key || !key->is_string()) return Outcome<Settings>::failure("the updater settings have no pubkey");
  s.pubkey = key->as_string();
  return s;
}

Outcome<Release> read_manifest(std::string_view json_text, const std::vector<std::string>& keys) {
  using R = Outcome<Release>;
  auto v = json::parse(json_text);
  if (!v) return R::failure("the release manifest is not valid JSON: " + v.error());
  if (!v->is_object()) return R::failure("the release manifest is not a JSON object");
  Release r;
  const json::Value* version = optional_member(*v, "version");
  if (!version) version = optional_member(*v, "name");
  if (!version || !version->is_string()) return R::failure("the release manifest has no version");
  auto parsed = parse_version(version->as_string());
  if (!parsed)
    return R::failure("the release manifest's version \"" + version->as_string() +
                      "\" is not a semantic version");
  r.version = version->as_string();
  r.parsed = std::move(*parsed);

  if (const json::Value* notes = optional_member(*v, "notes")) {
    if (!notes->is_string()) return R::failure("the release manifest's notes are not a text");
    r.notes = notes->as_string();
  }
  if (const json::Value* date = optional_member(*v, "pub_date")) {
    GDateTime* dt =
        date->is_string() ? g_date_time_new_from_iso8601(date->as_string().c_str(), nullptr) : nullptr;
    if (!dt) return R::failure("the release manifest's pub_date is not an RFC 3339 time");
    g_date_time_unref(dt);
    r.pub_date = date->as_string();
  }

  const json::Value* source = &v.value();
  if (const json::Value* platforms = optional_member(*v, "platforms")) {
    if (!platforms->is_object()) return R::failure("the release manifest's platforms are not an object");
    source = nullptr;
    for (const auto& key : keys)
      if ((source = platforms->find(key))) break;
    if (!source || !source->is_object())
      return R::failure("the release manifest has no package for " +
                        (keys.empty() ? std::string("this platform") : keys.back()));
  }
  const bool flat = source == &v.value();
  const std::string where = flat ? "the release manifest has no \"platforms\" and no "
                                 : "the release manifest's package entry has no ";
  const json::Value* url = source->find("url");
  if (!url || !url->is_string()) return R::failure(where + "\"url\"");
  const json::Value* signature = source->find("signature");
  if (!signature || !signature->is_string()) return R::failure(where + "\"signature\"");
  if (!is_https(url->as_string())) return R::failure("the package address is not https: " + url->as_string());
  r.url = url->as_string();
  r.signature = signature->as_string();
  r.raw_json = std::string(json_text);
  return r;
}

std::string bundle_type() {
  const char* appimage = g_getenv("APPIMAGE");
  return appimage && *appimage ? "appimage" : "";
}

std::vector<std::string> platform_keys() {
#if defined(__x86_64__)
  const std::string base = "linux-x86_64";
#elif defined(__aarch64__)
  const std::string base = "linux-aarch64";
#elif defined(__i386__)
  const std::string base = "linux-i686";
#elif defined(__arm__)
  const std::string base = "linux-armv7";
#else
  const std::string base = "linux-unknown";
#endif
  std::vector<std::string> keys;
  if (auto kind = bundle_type(); !kind.empty()) keys.push_back(base + "-" + kind);
  keys.push_back(base);
  return keys;
}

// ---- signatures ----

Status verify_signature(std::string_view package, std::string_view signature_b64,
                        std::string_view pubkey_b64) {
  init_libraries();
  // The public key: "untrusted comment: …" then base64("Ed" + key id + key).
  auto key_file = decode_base64(pubkey_b64);
  if (!key_file) return Status::failure("the update public key is not base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() != 2 || key_lines[0].rfind("untrusted comment:", 0) != 0)
    return Status::failure("the update public key is not a minisign public key");
  auto key = decode_base64(key_lines[1]);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
    return Status::failure("the update public key is not a minisign public key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  auto sig_file = decode_base64(signature_b64);
  if (!sig_file) return Status::failure("the update's signature is not base64");
  auto lines = lines_of(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return Status::failure("the update's signature is not a minisign signature");
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return Status::failure("the update's signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "ED" && alg != "Ed") return Status::failure("the update's signature uses an unknown algorithm");
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return Status::failure("the update was signed with another key (" + key_id_hex(sig->substr(2, 8)) +
                           ", expected " + key_id_hex(key->substr(2, 8)) + ")");

  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int verified;
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk);
  } else {
    verified = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(package.data()),
                                           package.size(), pk);
  }
  if (verified != 0) return Status::failure("the update's signature does not verify");

  std::string signed_comment = sig->substr(10) + lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0)
    return Status::failure("the update's signature comment does not verify");
  return ok();
}

// ---- transfers ----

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
  init_libraries();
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

// ---- installing ----

Status replace_file(const std::string& target, std::string_view package) {
  char* resolved = realpath(target.c_str(), nullptr);
  if (!resolved)
    return Status::failure("the installed package " + target + " cannot be found: " + std::strerror(errno));
  const std::string path = resolved;
  std::free(resolved);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Status::failure("the installed package " + path + " is not a file");

  const auto slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".update-XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return Status::failure("cannot write beside " + path + ": " + std::strerror(errno));
  auto failed = [&](const std::string& what) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return Status::failure(what + " " + path + ": " + std::strerror(e));
  };
  for (std::size_t done = 0; done < package.size();) {
    const ssize_t n = write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("cannot write the new version of");
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, st.st_mode & 07777) != 0) return failed("cannot set the mode of the new version of");
  if (fsync(fd) != 0) return failed("cannot write the new version of");
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return Status::failure("cannot write the new version of " + path);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return Status::failure("cannot replace " + path + ": " + std::strerror(e));
  }
  const int dir = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return ok();
}

// ---- the service ----

Service::Service(Settings settings, std::string current_version)
    : settings_(std::move(settings)), current_(std::move(current_version)) {}

std::shared_ptr<Service::Handle> Service::find(std::uint64_t rid) {
  std::lock_guard lock(m_);
  auto it = handles_.find(rid);
  return it == handles_.end() ? nullptr : it->second;
}

Outcome<std::string> Service::check(std::chrono::milliseconds timeout) {
  using R = Outcome<std::string>;
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  auto current = parse_version(current_);
  if (!current) return R::failure("the running version " + current_ + " is not a semantic version");
  if (settings_.endpoints.empty()) return R::failure("no update endpoint is configured");
  std::string last_error;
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
    auto raw = json::parse(release->raw_json);
    meta.emplace_back("rawJson", raw ? std::move(*raw) : json::Value());
    return json::write(json::Value(std::move(meta)));
  }
  return R::failure(last_error);
}

Status Service::download(std::uint64_t rid, const ProgressSink& sink) {
  auto h = find(rid);
  if (!h) return Status::failure("resource id " + std::to_string(rid) + " is invalid");
  if (h->busy.exchange(true)) return Status::failure("this update is already being downloaded");
  struct Idle {
    std::atomic<bool>& busy;
    ~Idle() { busy = false; }
  } idle{h->busy};
  {
    std::lock_guard lock(h->m);
    h->verified.reset();
  }
  auto package = fetch(h->release.url, FetchLimits{std::chrono::milliseconds(0), h->timeout, kMaxPackage},
                       sink, &h->cancel);
  if (!package) return Status::failure(package.error());
  if (auto verified = verify_signature(*package, h->release.signature, settings_.pubkey); !verified)
    return Status::failure(verified.error() + "; nothing was installed");
  std::lock_guard lock(h->m);
  h->verified = std::move(*package);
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
  return replace_file(g_getenv("APPIMAGE"), *h->verified);
}

Status Service::close(std::uint64_t rid) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(m_);
    auto it = handles_.find(rid);
    if (it == handles_.end()) return Status::failure("resource id " + std::to_string(rid) + " is invalid");
    h = std::move(it->second);
    handles_.erase(it);
  }
  h->cancel = true;
  return ok();
}

Service& shared() {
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
