// The updater: reads the signed release feed, offers a strictly newer version, downloads its package with
// progress events, checks the package's signature and, where the running package can replace itself,
// installs it. No GTK here: the bridge calls it from the blocking pool and forwards its events.
//
// The feed: the configured endpoint (https only, also after redirects) answers with a JSON manifest:
//   {"version": "1.0.0-beta.8",            // or "name"; a semantic version, one leading "v" allowed
//    "notes": "…", "pub_date": "2026-12-01T10:00:00Z",                 // both optional
//    "platforms": {"linux-x86_64-appimage": {"url": "https://…", "signature": "…"}}}
// or, without "platforms", "url" and "signature" at the top level. The platform entry is looked up first
// under "<os>-<arch>-<bundle type>" (e.g. "linux-x86_64-appimage"), then under "<os>-<arch>".
//
// Keys and signatures are those of minisign: the public key is the base64 text of the two-line public-key
// file ("untrusted comment: …" and the key line "Ed" + 8-byte key id + 32-byte Ed25519 key, base64), and a
// package's "signature" is the base64 text of its four-line signature file (untrusted comment; "ED" or the
// legacy "Ed" + key id + Ed25519 signature over the BLAKE2b-512 hash of the package, resp. over the package
// itself; "trusted comment: …"; the Ed25519 signature over the first signature followed by the trusted
// comment). Both signatures must verify and the key ids must match. Sign a release with
//   minisign -S -s release.key -m quenlor-mail.AppImage -t "quenlor-mail 1.0.0"
//   base64 -w0 quenlor-mail.AppImage.minisig      # -> "signature" in the manifest
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/expected.h"

namespace updater {

// A value or the text of the failure (the text the interface's rejected call carries).
template <class T>
using Outcome = error::Expected<T, std::string>;
struct Done {};
using Status = Outcome<Done>;
inline Status ok() {
  return Status(Done{});
}

// ---- versions ----

// A semantic version. Precedence ignores the build metadata.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers ("beta", "7"); empty for a release
  std::string build;
};
// Strict semantic-version syntax (no leading zeros in numbers, non-empty identifiers); one leading "v" is
// accepted. nullopt when the text is not a version.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 as a has lower, equal or higher precedence than b.
int compare(const Version& a, const Version& b);

// ---- settings and manifest ----

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
};
// Reads {"endpoints": [...], "pubkey": "..."}.
Outcome<Settings> read_settings(std::string_view json_text);

// One release of the feed, as far as this platform is concerned.
struct Release {
  std::string version;  // as written in the manifest
  Version parsed;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked
  std::string url;                      // https
  std::string signature;                // base64 of the minisign signature file
  std::string raw_json;                 // the manifest as received
};
// Reads a manifest for the given platform keys (tried in order). Fails for a manifest that is not an object,
// a missing or invalid version, an invalid pub_date, a "platforms" without an entry for any key, a manifest
// without "platforms" that lacks "url" or "signature", and a package address that is not https.
Outcome<Release> read_manifest(std::string_view json_text, const std::vector<std::string>& platform_keys);

// The running package's kind: "appimage" when started from an AppImage ($APPIMAGE names it), else "".
std::string bundle_type();
// The platform keys this build looks up in "platforms", most specific first.
std::vector<std::string> platform_keys();

// ---- signatures ----

// Verifies a package against the minisign signature (base64 of the signature file) with the public key
// (base64 of the public-key file).
Status verify_signature(std::string_view package, std::string_view signature_b64,
                        std::string_view pubkey_b64);

// ---- transfers ----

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
  std::chrono::milliseconds total{0};      // 0: no limit on the whole transfer
  std::chrono::milliseconds stall{30000};  // no byte for this long ends the transfer (also the connect limit)
  std::uint64_t max_bytes = 1 << 20;
};
// GETs an https URL (redirects followed, https only) with certificate and host checks against the default
// trust (SSL_CERT_FILE / SSL_CERT_DIR honoured). Progress events when a sink is given; `cancel` ends it.
Outcome<std::string> fetch(const std::string& url, const FetchLimits& limits, const ProgressSink& sink = {},
                           const std::atomic<bool>* cancel = nullptr);

// ---- installing ----

// Replaces the file at `target` with `package` atomically (a temporary file beside it, its mode taken
// over, renamed over it); a symbolic link is followed to the file it names.
Status replace_file(const std::string& target, std::string_view package);

// ---- the service behind "plugin:updater|…" ----

class Service {
 public:
  Service(Settings settings, std::string current_version);

  // Asks the feed. No newer release: "null"; else the metadata as JSON text:
  // {"rid":N,"currentVersion":"…","version":"…","date":"…","body":"…","rawJson":{…}}.
  Outcome<std::string> check(std::chrono::milliseconds timeout);
  // Downloads the release's package and verifies its signature; only a verified package is kept.
  Status download(std::uint64_t rid, const ProgressSink& sink);
  // Installs the verified package of an earlier download.
  Status install(std::uint64_t rid);
  // Frees the handle; an unknown id fails. A download of that handle still running is ended.
  Status close(std::uint64_t rid);

 private:
  struct Handle {
    Release release;
    std::chrono::milliseconds timeout;
    std::atomic<bool> busy{false};
    std::atomic<bool> cancel{false};
    std::mutex m;
    std::optional<std::string> verified;  // the package, once its signature verified
  };
  std::shared_ptr<Handle> find(std::uint64_t rid);

  Settings settings_;
  std::string current_;
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;
  std::uint64_t next_ = 1;
};

// The program's own updater, built from its configuration.
Service& shared();

}  // namespace updater
