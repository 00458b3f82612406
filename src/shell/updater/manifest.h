// The updater's settings and the release feed's manifest.
//
// The feed: the configured endpoint (https only, also after redirects) answers with a JSON manifest:
//   {"version": "1.0.0-beta.8",            // or "name"; a semantic version, one leading "v" allowed
//    "notes": "…", "pub_date": "2026-12-01T10:00:00Z",                 // both optional
//    "platforms": {"linux-x86_64-appimage": {"url": "https://…", "signature": "…"}}}
// or, without "platforms", "url" and "signature" at the top level. The platform entry is looked up first
// under "<os>-<arch>-<bundle type>" (e.g. "linux-x86_64-appimage"), then under "<os>-<arch>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater/outcome.h"
#include "shell/updater/version.h"

namespace updater {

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

}  // namespace updater
