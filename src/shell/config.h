// The fixed configuration the program starts with: identity, the pages' security policy, the updater's
// settings and the permissions of the shell's own services. Everything here is decided at build time.
#pragma once

#include <string>
#include <string_view>

namespace config {

inline constexpr std::string_view PRODUCT_NAME = "Quenlor Mail";
inline constexpr std::string_view VERSION = "1.0.0-beta.7";
inline constexpr std::string_view IDENTIFIER = "com.quenlor.mail";

struct PackageInfo {
  std::string_view name = "Quenlor Mail";
  std::string_view version = "1.0.0-beta.7";
  unsigned major = 1, minor = 0, patch = 0;
  std::string_view pre_release = "beta.7";
  std::string_view authors = "Quenlor";
  std::string_view description = "Quenlor Mail desktop client";
  std::string_view package_name = "quenlor-mail";
};
inline constexpr PackageInfo PACKAGE{};

// The scheme and host under which the embedded interface is served; the window's start page.
inline constexpr std::string_view APP_SCHEME = "quenlor";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view START_URL = "quenlor://localhost/";

// The policy as configured: ten directives joined by "; ".
const std::string& security_policy();
// The policy sent with an HTML document: script-src extended by the recorded script hash source(s) and one
// source per nonce; style-src exactly as configured.
std::string completed_policy(std::string_view nonce = {});

// The one script hash source recorded for every document ('sha256-…', 53 characters): the bridge's
// bootstrap script.
const std::string& script_hash_source();

// The updater's settings: {"endpoints":[…],"pubkey":"…"}.
std::string_view updater_settings_json();

// Whether the page may call this shell service ("plugin:event|listen"): only from the window "main" and only
// while it shows the application's own origin. The program's own commands are not decided here.
bool shell_command_permitted(std::string_view command, std::string_view window_label, bool own_origin);

}  // namespace config
