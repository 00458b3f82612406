/*
 * Builds the page's content security policy from a fixed ten-directive table, adds the SHA-256
 * hash source of the bridge's bootstrap script (computed with GLib) and an optional nonce,
 * supplies the updater's settings, and gates shell plugin calls against an allowlist. The plain
 * policy and the hash source are each built once, in function-local statics, and reused;
 * completed_policy is rebuilt on every call because the nonce changes per document.
 */
#include "shell/config.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "shell/bootstrap.h"

namespace config {

namespace {

// One policy directive: its name and its space-separated sources.
struct Directive {
  std::string_view name;
  std::string_view sources;
};

// connect-src names the bridge's two reserved sources beside 'self'; the bridge itself travels through
// script messages, so nothing answers under either of them.
constexpr std::array<Directive, 10> kPolicy{{
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: https: http:"},
    {"font-src", "'self' data:"},
    {"connect-src", "'self' quenlor-ipc: http://quenlor-ipc.localhost"},
    {"frame-src", "'self' about:"},
    {"object-src", "'none'"},
    {"base-uri", "'none'"},
    {"form-action", "'none'"},
}};

// Joins with "; " and no trailing separator: {"a x", "b y"} gives "a x; b y". The size 10 matches
// kPolicy.
std::string join(const std::array<std::string, 10>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// Shell services the interface window may call, by full name. Everything else is refused.
constexpr std::string_view kPermitted[] = {
    // application information
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|default_window_icon",
    // events
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // images
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    // paths
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_show_menu_on_left_click",
    // web view
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|title",
    "plugin:window|theme",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
    // process: restart only, never exit
    "plugin:process|restart",
};

}  // namespace

const std::string& security_policy() {
  // Built on the first call only; later calls return the same string.
  static const std::string policy = [] {
    std::array<std::string, 10> parts;
    for (size_t i = 0; i < kPolicy.size(); ++i)
      parts[i] = std::string(kPolicy[i].name) + " " + std::string(kPolicy[i].sources);
    return join(parts);
  }();
  return policy;
}

std::string completed_policy(std::string_view nonce) {
  std::array<std::string, 10> parts;
  for (size_t i = 0; i < kPolicy.size(); ++i) {
    std::string d = std::string(kPolicy[i].name) + " " + std::string(kPolicy[i].sources);
    // Only script-src is extended; every other directive is sent exactly as configured.
    if (kPolicy[i].name == "script-src") {
      d += " " + script_hash_source();
      // With nonce "abc" the directive ends in "'self' 'sha256-…' 'nonce-abc'"; an empty nonce
      // adds no nonce source.
      if (!nonce.empty()) d += " 'nonce-" + std::string(nonce) + "'";
    }
    parts[i] = std::move(d);
  }
  return join(parts);
}

const std::string& script_hash_source() {
  static const std::string source = [] {
    const auto text = bootstrap::script();
    // A SHA-256 digest is 32 bytes; its base64 form is 44 characters, so with "'sha256-" (8) and
    // the closing quote the source is 53 characters.
    guint8 digest[32];
    gsize len = sizeof digest;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    // len goes in as the buffer size and comes back as the digest's length, which is then encoded.
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    // g_base64_encode returns a newly allocated string, freed once it has been copied into out.
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
  }();
  return source;
}

// The endpoint and the public key are fixed at build time; the adjacent raw strings are
// concatenated into one JSON object.
std::string_view updater_settings_json() {
  return R"({"endpoints":["https://releases.quenlor.com/Quenlor-Releases/Mail/releases/download/latest/latest.json"],)"
         R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTU0OTFCNDFERTlBMTlEQwpSV1RjR1pyZVFSdEo1V3VzZGMzUytIdks1TmR2TW03aUtGV1Vuc1JYVUVZZWxUZytlV0hKL2xhTAo="})";
}

bool shell_command_permitted(std::string_view command, std::string_view window_label, bool own_origin) {
  // Both the window label and the origin are checked before the list, so a permitted name from
  // another window or a foreign page is still refused.
  if (window_label != "main" || !own_origin) return false;
  // Exact, case-sensitive match against the full "plugin:…|…" name.
  return std::find(std::begin(kPermitted), std::end(kPermitted), command) != std::end(kPermitted);
}

}  // namespace config
