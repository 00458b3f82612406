// The updater's offline parts: version precedence, the release manifest, minisign signatures, the progress
// events' shapes and the atomic replacement of the installed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/config.h"
#include "shell/updater/updater.h"

namespace {

namespace fs = std::filesystem;

// compare() is checked only by its sign, so any negative or positive magnitude passes.
int sign_of(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Each pair is compared both ways, and reversing the order must reverse the sign. For example,
// beta.10 against beta.9 is +1 and beta.9 against beta.10 is −1, because numeric identifiers
// compare as numbers and not as text.
TEST(UpdaterVersion, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char *a, *b;
    int expected;
  };
  const Case cases[] = {
      {"1.0.0-beta.8", "1.0.0-beta.7", 1},       // the next pre-release is offered
      {"1.0.0-beta.7", "1.0.0-beta.7", 0},       // the running version itself is not
      {"1.0.0", "1.0.0-beta.7", 1},              // a release follows its pre-releases
      {"1.0.0-beta.10", "1.0.0-beta.9", 1},      // numeric identifiers compare as numbers
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},        // alphanumeric identifiers compare as text
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},      // fewer identifiers rank lower
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},  // a numeric identifier ranks below an alphanumeric one
      {"0.9.9", "1.0.0-beta.7", -1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0+build.5", "1.0.0+build.9", 0},  // build metadata has no precedence
      {"v1.0.1", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(sign_of(updater::compare(*a, *b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign_of(updater::compare(*b, *a)), -c.expected) << c.b << " vs " << c.a;
  }
  // The refused forms are missing or extra parts, leading zeros in a core or numeric pre-release
  // part, empty identifiers, an empty build part, non-numeric or out-of-range parts, a leading
  // space and an upper-case V. The lower-case "v1.0.1" above is accepted.
  for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-beta..1", "1.0.0-01", "1.0.0+",
                          "1.0.x", "latest", " 1.0.0", "1.0.0-b@d", "V1.0.0", "99999999999999999999.0.0"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  // The built-in version must itself parse, and its pre-release identifiers are beta and 7.
  auto running = updater::parse_version(config::VERSION);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pre, (std::vector<std::string>{"beta", "7"}));
}

// The keys vector sets the lookup order. In the first case the more specific key wins even though
// the JSON lists the general key first.
TEST(UpdaterManifest, ReadsTheListedKeysAndRefusesIncompleteManifests) {
  const std::vector<std::string> keys{"linux-x86_64-appimage", "linux-x86_64"};
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: reads, with the url below
    const char* url;
  };
  const Case cases[] = {
      {"platforms, specific key first",
       R"({"version":"1.0.0-beta.8","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":{
           "linux-x86_64":{"url":"https://r.example/plain","signature":"c2ln"},
           "linux-x86_64-appimage":{"url":"https://r.example/app","signature":"c2ln"}}})",
       nullptr, "https://r.example/app"},
      {"platforms, general key",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://r.example/p","signature":"s"}}})",
       nullptr, "https://r.example/p"},
      {"flat url and signature, name for version",
       R"({"name":"v1.0.0","url":"https://r.example/f","signature":"s","x":1})", nullptr,
       "https://r.example/f"},
      {"no platforms, no url", R"({"version":"1.0.0","signature":"s"})",
       "the release manifest has no \"platforms\" and no \"url\"", nullptr},
      {"no platforms, no signature", R"({"version":"1.0.0","url":"https://r.example/f"})",
       "the release manifest has no \"platforms\" and no \"signature\"", nullptr},
      {"entry without signature",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://r.example/f"}}})",
       "the release manifest's package entry has no \"signature\"", nullptr},
      {"no entry for this platform",
       R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://r/","signature":"s"}}})",
       "the release manifest has no package for linux-x86_64", nullptr},
      {"package over http", R"({"version":"1.0.0","url":"http://r.example/f","signature":"s"})",
       "the package address is not https: http://r.example/f", nullptr},
      {"no version", R"({"url":"https://r.example/f","signature":"s"})",
       "the release manifest has no version", nullptr},
      {"version not semantic", R"({"version":"1.0","url":"https://r.example/f","signature":"s"})",
       "the release manifest's version \"1.0\" is not a semantic version", nullptr},
      {"bad pub_date",
       R"({"version":"1.0.0","pub_date":"yesterday","url":"https://r.example/f","signature":"s"})",
       "the release manifest's pub_date is not an RFC 3339 time", nullptr},
      {"not an object", R"(["1.0.0"])", "the release manifest is not a JSON object", nullptr},
  };
  for (const auto& c : cases) {
    auto r = updater::read_manifest(c.json, keys);
    if (!c.error) {
      // For a manifest that should read, only the chosen package address is compared.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->url, c.url) << c.name;
    } else {
      // For a refused manifest, the exact error text is compared.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // The first manifest is read again to check the optional fields, which are carried over as
  // written.
  auto full = updater::read_manifest(cases[0].json, keys);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, "1.0.0-beta.8");
  EXPECT_EQ(full->notes, "Fixes");
  EXPECT_EQ(full->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_FALSE(updater::read_manifest("not json", keys));
}

// A plain-http endpoint is refused before any connection is tried. The error text names the
// endpoint.
TEST(UpdaterService, RefusesAnEndpointThatIsNotHttpsBeforeAnyRequest) {
  updater::Service plain({{"http://127.0.0.1:9/latest.json"}, ""}, "1.0.0-beta.7");
  auto r = plain.check(std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update endpoint is not https: http://127.0.0.1:9/latest.json");

  // With no endpoint, check and download both fail, and closing an id that was never handed out
  // reports it as invalid.
  updater::Service none({{}, ""}, "1.0.0-beta.7");
  EXPECT_FALSE(none.check(std::chrono::milliseconds(200)));
  EXPECT_FALSE(none.download(1, {}));
  EXPECT_EQ(none.close(7).error(), "resource id 7 is invalid");

  // fetch refuses plain http on its own as well.
  auto fetched = updater::fetch("http://127.0.0.1:9/x", {});
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().find("not https"), std::string::npos);
}

// The settings that come with the program must name exactly one endpoint, and it must be https.
TEST(UpdaterService, TheConfiguredSettingsReadAndNameAnHttpsEndpoint) {
  auto s = updater::read_settings(config::updater_settings_json());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->endpoints[0].rfind("https://", 0), 0u);
  EXPECT_NE(s->endpoints[0].find("/Quenlor-Releases/Mail/releases/download/latest/latest.json"),
            std::string::npos);
  EXPECT_EQ(s->pubkey.size(), 152u);
}

// ---- minisign signatures made here with libsodium ----

std::string b64(std::string_view bin) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, so the resize below drops it from the
  // string.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A fresh Ed25519 key pair from libsodium, with an eight-byte key id chosen by the test.
// sodium_init must succeed before any key is made.
struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit Key(std::string key_id) : id(std::move(key_id)) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey() const {
    // The public key line is the base64 of "Ed", the key id and the raw public key, under an
    // untrusted comment. The whole text is base64-encoded once more, which is the form verify()
    // receives.
    std::string line = b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }
  std::string detached(std::string_view msg) const {
    // The detached signature is crypto_sign_BYTES long and is returned as raw bytes.
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The signature file as base64; `signed_comment` is what the global signature covers (normally `comment`).
  std::string sign(std::string_view data, const std::string& alg = "ED",
                   const std::string& comment = "file:a",
                   std::optional<std::string> signed_comment = std::nullopt) const {
    // "ED" signs a 64-byte BLAKE2b hash of the data, while any other algorithm tag signs the raw
    // data, as the legacy "Ed" form does. The "XY" case depends on that.
    std::string message(data);
    if (alg == "ED") {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    const std::string sig = detached(message);
    // The global signature covers the file signature followed by the trusted comment. Passing a
    // different signed_comment makes the comment line disagree with what was signed.
    const std::string global = detached(sig + signed_comment.value_or(comment));
    // The signature text has four CRLF-ended lines, and the whole text is base64-encoded as the
    // manifest would carry it.
    return b64("untrusted comment: signature from minisign secret key\r\n" + b64(alg + id + sig) +
               "\r\ntrusted comment: " + comment + "\r\n" + b64(global) + "\r\n");
  }
};

// Verifies a package the way the updater does: from the file the download left.
updater::Outcome<std::string> verify(std::string_view package, std::string_view signature,
                                     std::string_view pubkey) {
  // The temporary file is unlinked at once, so it lives only through the descriptor and nothing is
  // left in /tmp.
  char path[] = "/tmp/qm-updater-package-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return updater::Outcome<std::string>::failure("no temporary file");
  unlink(path);
  // The loop retries short writes. It stops on an error, which leaves a short file that then fails
  // verification.
  for (std::size_t done = 0; done < package.size();) {
    const ssize_t n = write(fd, package.data() + done, package.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto r = updater::verify_file_signature(fd, signature, pubkey);
  close(fd);
  return r;
}

// The impostor key has the same id but a different secret key, so it passes the key-id match and
// can fail only at verification.
TEST(UpdaterSignature, VerifiesMinisignAndRefusesEveryAlteration) {
  const Key key("\x01\x02\x03\x04\x05\x06\x07\x08");
  const Key other("\x11\x12\x13\x14\x15\x16\x17\x18");
  const Key impostor(key.id);  // another secret key claiming the same key id
  const std::string package = "ELF\x7f package bytes " + std::string(5000, 'x');
  std::string altered = package;
  // This flips one bit of one byte of the package.
  altered[10] ^= 1;

  // Both the hashed "ED" form and the legacy unhashed "Ed" form verify.
  EXPECT_TRUE(verify(package, key.sign(package), key.pubkey()));
  EXPECT_TRUE(verify(package, key.sign(package, "Ed"), key.pubkey()));  // legacy, unhashed

  struct Case {
    const char* name;
    std::string package, signature, pubkey, error;
  };
  // Each alteration must be refused with its own message. A foreign key id is named before any
  // verification. An altered trusted comment passes the file signature and fails only at the
  // global signature.
  const Case cases[] = {
      {"altered package", altered, key.sign(package), key.pubkey(), "the update's signature does not verify"},
      {"other key", package, other.sign(package), key.pubkey(),
       "the update was signed with another key (1817161514131211, expected 0807060504030201)"},
      {"same key id, other key", package, impostor.sign(package), key.pubkey(),
       "the update's signature does not verify"},
      {"altered trusted comment", package, key.sign(package, "ED", "file:b", "file:a"), key.pubkey(),
       "the update's signature comment does not verify"},
      {"unknown algorithm", package, key.sign(package, "XY"), key.pubkey(),
       "the update's signature uses an unknown algorithm"},
      {"not base64", package, "%%%", key.pubkey(), "the update's signature is not base64"},
      {"not a signature file", package, b64("hello\n"), key.pubkey(),
       "the update's signature is not a minisign signature"},
      {"empty signature", package, "", key.pubkey(), "the update's signature is not a minisign signature"},
      {"not a public key", package, key.sign(package), b64("untrusted comment: x\nAAAA\n"),
       "the update public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.package, c.signature, c.pubkey);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // The configured key is a well-formed minisign key: a foreign signature is refused for its key id.
  auto settings = updater::read_settings(config::updater_settings_json());
  ASSERT_TRUE(settings);
  // A signature from a foreign key against the configured key is refused by key id, and the
  // message names the configured key's id.
  auto r = verify(package, other.sign(package), settings->pubkey);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected E5491B41DE9A19DC"), std::string::npos) << r.error();
}

// The signed trusted comment comes back from a verified signature, in both forms.
TEST(UpdaterSignature, AVerifiedSignatureGivesItsTrustedComment) {
  // verify_file_signature returns the trusted comment on success. The write leaves the
  // descriptor's offset at the end, yet the same descriptor verifies again and again, for both
  // signature forms.
  const Key key("\x01\x02\x03\x04\x05\x06\x07\x08");
  const std::string package = "AppImage " + std::string(200000, 'p');
  char path[] = "/tmp/qm-updater-package-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, package.data(), package.size()), static_cast<ssize_t>(package.size()));
  for (const std::string alg : {"ED", "Ed"}) {
    const std::string signature = key.sign(package, alg, "quenlor-mail 1.0.0");
    auto from_file = updater::verify_file_signature(fd, signature, key.pubkey());
    ASSERT_TRUE(from_file) << alg << ": " << from_file.error();
    EXPECT_EQ(*from_file, "quenlor-mail 1.0.0");
    // A signature over different bytes is refused with the generic verification message.
    auto other = updater::verify_file_signature(fd, key.sign(package + "x", alg), key.pubkey());
    ASSERT_FALSE(other) << alg;
    EXPECT_EQ(other.error(), "the update's signature does not verify");
  }
  close(fd);
}

// The trusted comment must be the program name followed by exactly one version. That version must
// equal the offered one, apart from a leading v, and must be newer than the running one. Build
// metadata counts for equality: 1.0.0+build.2 against 1.0.0 is refused even though their
// precedence is equal.
TEST(UpdaterSignature, TheSignedVersionMustBeTheOfferedOneAndNewer) {
  const auto running = *updater::parse_version("1.0.0-beta.7");
  struct Case {
    const char* comment;
    const char* offered;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"quenlor-mail 1.0.0", "1.0.0", nullptr},
      {"quenlor-mail v1.0.0", "1.0.0", nullptr},
      {"quenlor-mail 1.0.0-beta.8", "v1.0.0-beta.8", nullptr},
      {"quenlor-mail 0.9.0", "9.9.9",
       "the update's signature is for version 0.9.0, not 9.9.9; nothing was installed"},
      {"quenlor-mail 1.0.0+build.2", "1.0.0",
       "the update's signature is for version 1.0.0+build.2, not 1.0.0; nothing was installed"},
      {"quenlor-mail 1.0.0-beta.7", "1.0.0-beta.7",
       "the signed version 1.0.0-beta.7 is not newer than the running version; nothing was installed"},
      {"quenlor-mail 0.9.0", "0.9.0",
       "the signed version 0.9.0 is not newer than the running version; nothing was installed"},
      {"timestamp:1765800000\tfile:quenlor-mail.AppImage\thashed", "1.0.0",
       "the update's signature names no version (trusted comment \"timestamp:1765800000\tfile:quenlor-mail."
       "AppImage\thashed\"); nothing was installed"},
      {"quenlor-mail 1.0.0 and more", "1.0.0",
       "the update's signature names no version (trusted comment \"quenlor-mail 1.0.0 and more\"); nothing "
       "was installed"},
      {"other-app 1.0.0", "1.0.0",
       "the update's signature names no version (trusted comment \"other-app 1.0.0\"); nothing was "
       "installed"},
  };
  for (const auto& c : cases) {
    updater::Release release;
    release.version = c.offered;
    release.parsed = *updater::parse_version(c.offered);
    auto r = updater::check_signed_version(c.comment, release, running);
    if (!c.error) {
      EXPECT_TRUE(r) << c.comment << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Started carries contentLength only when the length is known, Progress carries the chunk's
// length, and Finished has no data field.
TEST(UpdaterProgress, EventPayloadsHaveTheShapesTheInterfaceReads) {
  using P = updater::Progress;
  EXPECT_EQ(updater::progress_json({P::Kind::started, 1234, 0}),
            R"({"event":"Started","data":{"contentLength":1234}})");
  EXPECT_EQ(updater::progress_json({P::Kind::started, std::nullopt, 0}), R"({"event":"Started","data":{}})");
  EXPECT_EQ(updater::progress_json({P::Kind::progress, std::nullopt, 512}),
            R"({"event":"Progress","data":{"chunkLength":512}})");
  EXPECT_EQ(updater::progress_json({P::Kind::finished, std::nullopt, 0}), R"({"event":"Finished"})");
}

// ---- installing ----

std::string read_file(const fs::path& p) {
  // read_file reads the whole file as raw bytes.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installed file has mode 0750 and is reached through a symbolic link.
TEST(UpdaterInstall, ReplacesTheFileAtomicallyKeepingItsMode) {
  const fs::path dir = fs::temp_directory_path() / ("qm-updater-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "apps");
  fs::create_directories(dir / "downloads");
  const fs::path app = dir / "apps" / "Quenlor-Mail.AppImage";
  std::ofstream(app) << "old version";
  fs::permissions(app, fs::perms(0750));
  fs::create_symlink(app, dir / "link.AppImage");
  // A download beside the package is renamed over it, one elsewhere copied beside it first.
  const auto download = [](const fs::path& at, const std::string& bytes) {
    std::ofstream(at, std::ios::binary) << bytes;
    return ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
  };

  // The first download lies in the package's own directory and the second elsewhere. After each
  // install, the package holds the new bytes and keeps its mode, the link is still a link, the
  // download is gone, and the package is the only file left in apps.
  for (const fs::path& downloaded : {dir / "apps" / ".download", dir / "downloads" / "package"}) {
    const std::string version = "new version from " + downloaded.parent_path().filename().string();
    const int fd = download(downloaded, version);
    ASSERT_GE(fd, 0);
    // Through a symbolic link the file it names is replaced, and the link stays a link.
    ASSERT_TRUE(updater::install_file(fd, downloaded.string(), (dir / "link.AppImage").string()));
    close(fd);
    EXPECT_EQ(read_file(app), version);
    EXPECT_TRUE(fs::is_symlink(dir / "link.AppImage"));
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_FALSE(fs::exists(downloaded));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "apps"), fs::directory_iterator()),
              1);  // no temp file left
  }

  // A target that does not exist is refused with a "cannot be found" message.
  const int fd = download(dir / "downloads" / "package", "x");
  auto missing =
      updater::install_file(fd, (dir / "downloads" / "package").string(), (dir / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot be found"), std::string::npos);
  // a directory is not a package
  EXPECT_FALSE(updater::install_file(fd, (dir / "downloads" / "package").string(), dir.string()));
  close(fd);
  fs::remove_all(dir);
}

// What an earlier run left half-written beside the package goes at the next start: partial downloads and
// partial copies of this package, older than the start; nothing else.
TEST(UpdaterInstall, AStartRemovesWhatAnEarlierRunLeftHalfWritten) {
  // Leftovers are stamped ten seconds ago and the start is set five seconds after that. So they
  // are older than the start, while the file written just now is not.
  const fs::path dir = fs::temp_directory_path() / ("qm-leftovers-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  // Only the update prefix with a six-character suffix, and the package's own name with ".update-"
  // and a six-character suffix, are removed. An empty suffix, a seven-character suffix, another
  // package's name, the package itself and an unrelated file all stay.
  const std::vector<std::pair<std::string, bool>> files = {
      {".quenlor-mail-update-a1B2c3", true},
      {".Quenlor-Mail.AppImage.update-Zz9yX8", true},
      {"Quenlor-Mail.AppImage", false},
      {".quenlor-mail-update-", false},
      {".quenlor-mail-update-a1B2c3d", false},
      {".Other.AppImage.update-Zz9yX8", false},
      {"notes.txt", false},
  };
  for (const auto& [name, gone] : files) {
    std::ofstream(dir / name) << "partial";
    fs::last_write_time(dir / name, earlier);
  }
  std::ofstream(dir / ".quenlor-mail-update-n3wOn3") << "this run's own";  // changed after the start
  // A directory with a matching name and an old time is kept.
  fs::create_directory(dir / ".quenlor-mail-update-d1rect");
  fs::last_write_time(dir / ".quenlor-mail-update-d1rect", earlier);

  const auto start = std::chrono::file_clock::to_sys(earlier + std::chrono::seconds(5));
  // The return value counts removed entries: the two marked true.
  EXPECT_EQ(updater::remove_leftovers_in(dir.string(), "Quenlor-Mail.AppImage", start), 2u);
  for (const auto& [name, gone] : files) EXPECT_EQ(fs::exists(dir / name), !gone) << name;
  EXPECT_TRUE(fs::exists(dir / ".quenlor-mail-update-n3wOn3"));
  EXPECT_TRUE(fs::is_directory(dir / ".quenlor-mail-update-d1rect"));
  fs::remove_all(dir);
}

}  // namespace
