// Serving the embedded files, the completed security policy and the permission check.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/config.h"
#include "shell/embedded.h"

namespace {

// A small table built like the generated one: brotli streams of the given texts.
struct Table {
  // paths and packed own the bytes that files refers to. files is filled in a second loop, after
  // both vectors have stopped growing, so a later push_back cannot move the addresses taken from
  // them.
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> packed;
  std::vector<assets::EmbeddedFile> files;

  explicit Table(const std::map<std::string, std::string>& contents) {
    for (const auto& [path, text] : contents) {
      // The buffer gets the encoder's worst-case bound plus slack. size goes in as the capacity
      // and comes back as the real compressed length, which the resize below keeps.
      std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
      size_t size = out.size();
      // Quality 5, the default window and generic mode. EXPECT_TRUE records a failed compression
      // but lets the table still be built.
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
      out.resize(size);
      paths.push_back(path);
      packed.push_back(std::move(out));
    }
    for (size_t i = 0; i < paths.size(); ++i)
      files.push_back({paths[i], packed[i].data(), packed[i].size(), contents.at(paths[i]).size()});
  }
};

// A function-local static, built once on first use and shared by every test below. The woff2 text
// is given with an explicit length of 8 because it holds NUL bytes.
const Table& table() {
  static const Table t({
      {"/index.html", "<!doctype html><title>start</title>"},
      {"/about.html", "about page"},
      {"/docs/index.html", "docs index"},
      {"/assets/index-AbC.css", "body{}"},
      {"/assets/index-AbC.js", "export {}"},
      {"/assets/a b.mjs", "module"},
      {"/assets/geist-400-x.woff2", std::string("wOF2\0\1\0\0", 8)},
  });
  return t;
}

// Traces of the fallback. "/settings" has no file, no .html and no index, so it gets the start
// page. "/about" becomes "/about.html", and "/docs" becomes "/docs/index.html". A trailing slash
// is dropped before lookup. Escapes are decoded first, so "%2e" becomes '.'.
TEST(ShellAssets, LookupFallsBackFromFileToHtmlToDirectoryToStartPage) {
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},
      {"/nothing/here/", "/index.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/index-AbC.css/", "/assets/index-AbC.css"},
      {"/assets/a%20b.mjs", "/assets/a b.mjs"},
      {"/assets/index-AbC%2ejs", "/assets/index-AbC.js"},
  };
  for (const auto& c : cases) {
    auto served = assets::serve(c.request, table().files);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
  }
  auto start = assets::serve("/", table().files);
  EXPECT_EQ(start->body, "<!doctype html><title>start</title>");
}

// Without "/index.html" the fallback has nothing to serve, so an unknown path gives an empty
// result. The exact file is still found.
TEST(ShellAssets, MissingStartPageMeansNotFound) {
  Table only_css(std::map<std::string, std::string>{{"/assets/x.css", "a{}"}});
  EXPECT_FALSE(assets::serve("/settings", only_css.files));
  EXPECT_TRUE(assets::serve("/assets/x.css", only_css.files));
}

// Only HTML documents carry a policy. It equals completed_policy() called without a nonce.
TEST(ShellAssets, ContentTypesAndPolicyOnlyForDocuments) {
  struct Case {
    const char* request;
    const char* type;
    bool policy;
  } cases[] = {
      {"/", "text/html", true},
      {"/settings", "text/html", true},
      {"/assets/index-AbC.css", "text/css", false},
      {"/assets/index-AbC.js", "text/javascript", false},
      {"/assets/a%20b.mjs", "text/javascript", false},
      {"/assets/geist-400-x.woff2", "application/font-woff", false},
  };
  for (const auto& c : cases) {
    auto served = assets::serve(c.request, table().files);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->policy.has_value(), c.policy) << c.request;
    if (c.policy) {
      EXPECT_EQ(*served->policy, config::completed_policy());
    }
  }
  // Fonts are recognised by their content, whatever the name says.
  EXPECT_EQ(assets::content_type("/x.bin", std::string("wOFF\0\1", 6)), "application/font-woff");
}

// "%2F" gives '/' and "%41" gives 'A'. A trailing '%', a '%4' with only one digit and '%zz' are
// copied as they are.
TEST(ShellAssets, PercentDecodingLeavesBrokenEscapesAlone) {
  EXPECT_EQ(assets::percent_decode("/a%2Fb%41"), "/a/bA");
  EXPECT_EQ(assets::percent_decode("/100%"), "/100%");
  EXPECT_EQ(assets::percent_decode("/%zz%4"), "/%zz%4");
}

// serve without a table argument uses the generated embedded files. The start page must contain
// the application's name.
TEST(ShellAssets, TheGeneratedTableServesAStartPage) {
  auto served = assets::serve("/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_NE(served->body.find("Quenlor Mail"), std::string::npos);
}

// The hash source is 53 characters: "'sha256-" (8), then 44 base64 characters of a 32-byte digest,
// then the closing quote. The nonce goes inside script-src, after the hash and before ";
// style-src".
TEST(ShellConfig, PolicyIsCompletedInScriptSrcOnly) {
  const std::string base = config::security_policy();
  EXPECT_EQ(
      base,
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: "
      "http:; font-src 'self' data:; connect-src 'self' quenlor-ipc: http://quenlor-ipc.localhost; frame-src "
      "'self' about:; object-src 'none'; base-uri 'none'; form-action 'none'");
  const std::string hash = config::script_hash_source();
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash.substr(0, 8), "'sha256-");
  std::string expected = base;
  // 17 is the length of "script-src 'self'", so only that directive is replaced.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self' " + hash);
  EXPECT_EQ(config::completed_policy(), expected);
  const std::string with_nonce = config::completed_policy("abc");
  EXPECT_NE(with_nonce.find("script-src 'self' " + hash + " 'nonce-abc'; style-src 'self' 'unsafe-inline';"),
            std::string::npos);
}

// A command passes only if it is on the list, the label is exactly "main" (so "Main" fails), and
// the call comes from the own origin.
TEST(ShellConfig, PermissionsAdmitOnlyListedServicesFromMainOnOwnOrigin) {
  struct Case {
    const char* command;
    const char* label;
    bool own;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|bundle_type", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:window-state|save_window_state", "main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "Main", true, false},
      {"plugin:event|listen", "main", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::shell_command_permitted(c.command, c.label, c.own), c.allowed)
        << c.command << " from " << c.label << (c.own ? "" : " (remote)");
}

// The key is measured from just after "\"pubkey\":\"", which is 10 characters, up to the next
// quote, and must be 152 characters long.
TEST(ShellConfig, UpdaterSettingsHoldOneHttpsEndpointAndTheKey) {
  const std::string s(config::updater_settings_json());
  EXPECT_NE(s.find("\"endpoints\":[\"https://"), std::string::npos);
  EXPECT_NE(s.find("/Quenlor-Releases/Mail/releases/download/latest/latest.json\"]"), std::string::npos);
  const auto key = s.find("\"pubkey\":\"");
  ASSERT_NE(key, std::string::npos);
  const auto start = key + 10;
  EXPECT_EQ(s.find('"', start) - start, 152u);
}

}  // namespace
