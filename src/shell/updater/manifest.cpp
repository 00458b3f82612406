/*
 * Turns the updater's settings text and a release feed's manifest into Settings and Release
 * values, rejecting anything incomplete with a failure text. read_manifest takes the version, the
 * optional notes and date, then the package entry, either from "platforms" under the keys
 * platform_keys builds or from the manifest's top level. bundle_type adds the most specific key
 * when the environment names an AppImage.
 */
#include "shell/updater/manifest.h"

#include <glib.h>

#include "records/json.h"
#include "shell/updater/download.h"

namespace updater {

namespace {

// A member whose value is null counts as absent, so optional fields may be written as null.
const json::Value* optional_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

Outcome<Settings> read_settings(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v || !v->is_object()) return Outcome<Settings>::failure("the updater settings are not a JSON object");
  Settings s;
  const json::Value* endpoints = v->find("endpoints");
  if (!endpoints || !endpoints->is_array())
    return Outcome<Settings>::failure("the updater settings have no endpoints");
  // An empty array is accepted; any entry that is not a string fails the whole settings.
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
  // "name" is used only when "version" is absent or null.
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
    // The date is only checked by parsing it with GLib; what is stored is the text as written.
    GDateTime* dt =
        date->is_string() ? g_date_time_new_from_iso8601(date->as_string().c_str(), nullptr) : nullptr;
    if (!dt) return R::failure("the release manifest's pub_date is not an RFC 3339 time");
    g_date_time_unref(dt);
    r.pub_date = date->as_string();
  }

  // Without "platforms" the manifest object itself is the package entry.
  const json::Value* source = &v.value();
  if (const json::Value* platforms = optional_member(*v, "platforms")) {
    if (!platforms->is_object()) return R::failure("the release manifest's platforms are not an object");
    source = nullptr;
    // The first key present wins; an entry found there that is not an object fails without trying
    // later keys.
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
  // Checked after both fields exist, so a missing signature is reported before an address that is
  // not https.
  if (!is_https(url->as_string())) return R::failure("the package address is not https: " + url->as_string());
  r.url = url->as_string();
  r.signature = signature->as_string();
  r.raw_json = std::string(json_text);
  return r;
}

std::string bundle_type() {
  const char* appimage = g_getenv("APPIMAGE");
  // An APPIMAGE that is set but empty counts as no bundle.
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
  // Example: an x86_64 build started from an AppImage gives "linux-x86_64-appimage" then
  // "linux-x86_64"; otherwise only "linux-x86_64".
  if (auto kind = bundle_type(); !kind.empty()) keys.push_back(base + "-" + kind);
  keys.push_back(base);
  return keys;
}

}  // namespace updater
