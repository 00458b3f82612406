// The updater against a real https release server on a loopback port (tests/peers/update_feed.py, with the
// test CA's certificate) and packages signed by the real minisign tool.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "records/json.h"
#include "shell/updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The peers directory sits beside the fixtures directory whose path is compiled in.
const fs::path kPeers = fs::path(QUENLOR_FIXTURES) / ".." / "peers";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string base64(const std::string& data) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(b);
  g_free(b);
  return out;
}

// Runs a program to its end; throws when it fails.
void run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gint status = 0;
  gchar *out = nullptr, *err = nullptr;
  GError* error = nullptr;
  const bool spawned = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                    &out, &err, &status, &error);
  // On a spawn failure there is no child output, only the GError's message.
  std::string message = spawned ? std::string(err ? err : "") : std::string(error->message);
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  if (!spawned || !g_spawn_check_wait_status(status, nullptr))
    throw std::runtime_error(argv[0] + " failed: " + message);
}

// A release server process of this test suite's own.
struct FeedServer {
  GPid pid = 0;
  std::string base;  // https://127.0.0.1:PORT

  void start(const fs::path& root, const fs::path& cert, const fs::path& key, const fs::path& port_file) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  (kPeers / "update_feed.py").string(),
                                  "--root",
                                  root.string(),
                                  "--cert",
                                  cert.string(),
                                  "--key",
                                  key.string(),
                                  "--port-file",
                                  port_file.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    // The child is not reaped automatically, so `stop` can wait for it itself.
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                       &error))
      throw std::runtime_error(std::string("cannot start the release server: ") + error->message);
    // Waits at most 500 × 10 ms, about five seconds, for the server to write its port.
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(port_file)) throw std::runtime_error("the release server did not start");
    // The whole file is used as the port, so it must hold the number alone.
    base = "https://127.0.0.1:" + read_file(port_file);
  }
  void stop() {
    // A pid of 0 means the server was never started or is already stopped.
    if (!pid) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    pid = 0;
  }
};

class UpdaterFeed : public ::testing::Test {
 protected:
  // Static, so the server, the keys and the signed package are made once by `SetUpTestSuite` and
  // shared by every test of the suite.
  static inline fs::path dir, root, installed;
  static inline FeedServer server, selfsigned;
  static inline std::string pubkey, package, skip_reason;

  static void SetUpTestSuite() {
    // Only whether minisign is found matters.
    gchar* minisign = g_find_program_in_path("minisign");
    g_free(minisign);
    if (!minisign) {
      // With a reason set, `SetUp` skips or fails every test and nothing else is prepared.
      skip_reason = "minisign is not installed (scripts/setup installs it)";
      return;
    }
    dir = fs::temp_directory_path() / peers::unique_name("qm-update-feed");
    root = dir / "root";
    fs::create_directories(root);

    // The test CA: the rig's when its peers run (SSL_CERT_FILE already trusts it), else a fresh one.
    fs::path certs = peers::env("QM_CERT_DIR");
    if (certs.empty() || !fs::exists(certs / "server.pem")) {
      certs = dir / "ca";
      run({(kPeers / "ca").string(), certs.string()});
      // A fresh CA is trusted through SSL_CERT_FILE so that the updater's https client accepts the
      // first server.
      setenv("SSL_CERT_FILE", (certs / "bundle.pem").c_str(), 1);
    }
    server.start(root, certs / "server.pem", certs / "server.key", dir / "port");
    // The second server presents a certificate that the trusted bundle does not vouch for;
    // `RefusesInsecureAndFailedAnswers` expects its handshake to fail.
    selfsigned.start(root, certs / "selfsigned.pem", certs / "selfsigned.key", dir / "port-selfsigned");

    // A key pair without password, a package of 300 kB and its signature, all made by minisign itself.
    run({"minisign", "-G", "-W", "-p", (dir / "release.pub").string(), "-s", (dir / "release.key").string()});
    pubkey = base64(read_file(dir / "release.pub"));
    // A fixed seed makes the package the same bytes on every run.
    std::mt19937 rng(7);
    package.resize(300 * 1024);
    for (auto& c : package) c = static_cast<char>(rng());
    write_file(root / "quenlor-mail.AppImage", package);
    // Signed once per version: the trusted comment names the version the package is for.
    auto sign = [&](const std::string& version) {
      const fs::path sig = dir / ("package-" + version + ".minisig");
      run({"minisign", "-S", "-s", (dir / "release.key").string(), "-m",
           (root / "quenlor-mail.AppImage").string(), "-x", sig.string(), "-t", "quenlor-mail " + version});
      return base64(read_file(sig));
    };
    // One package, three signatures, each with a different version in its trusted comment.
    const std::string beta8 = sign("1.0.0-beta.8"), release = sign("1.0.0"), old = sign("0.9.0");
    std::string tampered = package;
    // One flipped bit is enough to make the package no longer match the signature made for the
    // untouched one.
    tampered[1000] ^= 0x20;
    write_file(root / "tampered.AppImage", tampered);

    // URLs embed `server.base`, so the manifests can only be written after the servers have
    // started.
    auto manifest = [&](const std::string& name, const std::string& version, const std::string& path,
                        const std::string& signature) {
      write_file(root / name, R"({"version":")" + version +
                                  R"(","notes":"Neu","pub_date":"2026-12-01T10:00:00Z",)" +
                                  R"("platforms":{"linux-x86_64":{"url":")" + server.base + path +
                                  R"(","signature":")" + signature + R"("}}})");
    };
    manifest("newer.json", "1.0.0-beta.8", "/quenlor-mail.AppImage", beta8);
    // Its version equals the current one, so it must not be offered.
    manifest("same.json", "1.0.0-beta.7", "/quenlor-mail.AppImage", beta8);
    manifest("older.json", "0.9.0", "/quenlor-mail.AppImage", old);
    manifest("tampered.json", "1.0.0", "/tampered.AppImage", release);
    manifest("nolength.json", "1.0.0", "/nolength/quenlor-mail.AppImage", release);
    manifest("stallbody.json", "1.0.0", "/stall-body/quenlor-mail.AppImage", release);
    manifest("package-to-http.json", "1.0.0", "/to-http/quenlor-mail.AppImage", release);
    // An older package, genuinely signed for its own version, offered under a newer number.
    manifest("rollback.json", "9.9.9", "/quenlor-mail.AppImage", old);
    // Version 1.0.0 with the beta.8 signature: a valid signature whose version does not match.
    manifest("mismatch.json", "1.0.0", "/quenlor-mail.AppImage", beta8);
    manifest("endless.json", "1.0.0", "/endless/quenlor-mail.AppImage", release);
    manifest("trickle.json", "1.0.0", "/trickle/quenlor-mail.AppImage", release);
    // The path APPIMAGE points to; `install` replaces this file.
    installed = dir / "Quenlor-Mail.AppImage";
  }

  static void TearDownTestSuite() {
    server.stop();
    selfsigned.stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  void SetUp() override {
    if (!skip_reason.empty()) {
      if (peers::required()) FAIL() << skip_reason;
      GTEST_SKIP() << skip_reason;
    }
    // Reset for each test, so every test starts from the same installed file with the same mode.
    write_file(installed, "the installed version");
    fs::permissions(installed, fs::perms(0755));
    setenv("APPIMAGE", installed.c_str(), 1);
  }
  void TearDown() override { unsetenv("APPIMAGE"); }

  // Every service believes it is version 1.0.0-beta.7, so only beta.8 and higher count as newer.
  static updater::Service service(const std::string& endpoint, updater::DownloadLimits limits = {}) {
    return updater::Service({{endpoint}, pubkey}, "1.0.0-beta.7", limits);
  }
  // Downloaded packages not installed: none may stay beside the installed one.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // Temporary downloads are written next to the installed file, so this directory is where any
    // of them would remain.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".quenlor-mail-update-", 0) == 0)
        out.push_back(e.path().filename());
    return out;
  }
  // The rid of an offered update, after checking that the metadata names the release.
  static std::uint64_t offered(updater::Service& s, std::chrono::milliseconds timeout = 10s) {
    // `check` yields a JSON text: "null" when nothing newer is offered, else an object that
    // carries a `rid`.
    auto found = s.check(timeout);
    if (!found) throw std::runtime_error("check failed: " + found.error());
    auto meta = json::parse(*found);
    if (!meta || !meta->is_object() || !meta->find("rid"))
      throw std::runtime_error("no update offered: " + *found);
    return meta->find("rid")->as_unsigned();
  }
};

TEST_F(UpdaterFeed, OffersOnlyAStrictlyNewerRelease) {
  auto newer = service(server.base + "/newer.json");
  auto found = newer.check(10s);
  ASSERT_TRUE(found) << found.error();
  auto meta = json::parse(*found);
  ASSERT_TRUE(meta && meta->is_object()) << *found;
  EXPECT_EQ(meta->find("version")->as_string(), "1.0.0-beta.8");
  EXPECT_EQ(meta->find("currentVersion")->as_string(), "1.0.0-beta.7");
  EXPECT_EQ(meta->find("body")->as_string(), "Neu");
  EXPECT_EQ(meta->find("date")->as_string(), "2026-12-01T10:00:00Z");
  EXPECT_TRUE(meta->find("rid")->kind() == json::Value::Kind::Unsigned);

  for (const char* name : {"/same.json", "/older.json"}) {
    auto s = service(server.base + name);
    auto r = s.check(10s);
    ASSERT_TRUE(r) << name << ": " << r.error();
    // Same or lower versions give a successful check whose answer is the JSON text "null", not an
    // error.
    EXPECT_EQ(*r, "null") << name;
  }
  // Redirects are followed while they stay on https.
  auto redirected = service(server.base + "/to-https/newer.json");
  EXPECT_NO_THROW(offered(redirected));
}

TEST_F(UpdaterFeed, DownloadsWithProgressAndInstallsTheVerifiedPackage) {
  for (const char* name : {"/newer.json", "/nolength.json"}) {
    SCOPED_TRACE(name);
    // Run again because the first iteration's install replaced the installed file.
    SetUp();
    auto s = service(server.base + name);
    const auto rid = offered(s);
    std::vector<updater::Progress> events;
    auto downloaded = s.download(rid, [&](const updater::Progress& p) { events.push_back(p); });
    ASSERT_TRUE(downloaded) << downloaded.error();

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, updater::Progress::Kind::started);
    if (std::string(name) == "/newer.json")
      EXPECT_EQ(events.front().content_length, package.size());
    else
      EXPECT_FALSE(events.front().content_length);  // the bar stays at 0 without a length
    EXPECT_EQ(events.back().kind, updater::Progress::Kind::finished);
    std::uint64_t received = 0;
    // Everything between the first and last event must be progress, and the chunk lengths must add
    // up to the whole package.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, updater::Progress::Kind::progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, package.size());

    EXPECT_EQ(read_file(installed), "the installed version");  // downloading installs nothing
    auto done = s.install(rid);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(installed), package);
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));

    EXPECT_TRUE(s.close(rid));
    // A closed id is gone: closing it again fails and names the id.
    EXPECT_EQ(s.close(rid).error(), "resource id " + std::to_string(rid) + " is invalid");
    EXPECT_FALSE(s.install(rid));
  }
}

TEST_F(UpdaterFeed, ABadSignatureFailsAndInstallsNothing) {
  auto s = service(server.base + "/tampered.json");
  const auto rid = offered(s);
  auto downloaded = s.download(rid, {});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "the update's signature does not verify; nothing was installed");
  auto installed_now = s.install(rid);
  ASSERT_FALSE(installed_now);
  EXPECT_EQ(installed_now.error(), "the update has not been downloaded and verified");
  EXPECT_EQ(read_file(installed), "the installed version");

  // A package signed by another key is refused the same way.
  const std::string foreign_key =
      "Ed" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08") + std::string(32, '\x2a');
  updater::Service other(
      {{server.base + "/newer.json"}, base64("untrusted comment: k\n" + base64(foreign_key) + "\n")},
      "1.0.0-beta.7");
  const auto rid2 = offered(other);
  auto refused = other.download(rid2, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("signed with another key"), std::string::npos) << refused.error();
  EXPECT_EQ(read_file(installed), "the installed version");
}

TEST_F(UpdaterFeed, APackageThatCannotInstallItselfRefusesClearly) {
  unsetenv("APPIMAGE");
  auto s = service(server.base + "/newer.json");
  const auto rid = offered(s);
  ASSERT_TRUE(s.download(rid, {}));
  auto r = s.install(rid);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot install updates itself"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(installed), "the installed version");
}

TEST_F(UpdaterFeed, AStalledServerTimesOut) {
  auto stalled = service(server.base + "/stall/latest.json");
  const auto start = std::chrono::steady_clock::now();
  auto r = stalled.check(400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update server timed out");
  // The bound is generous, yet far below what a check without a time-out would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A package whose transfer stops half-way ends after the check's time-out without new bytes. The time-out
  // also bounds the manifest's own fetch, which a busy machine can keep past a second.
  auto s = service(server.base + "/stallbody.json");
  const auto rid = offered(s, 3000ms);
  bool started = false;
  auto d = s.download(
      rid, [&](const updater::Progress& p) { started |= p.kind == updater::Progress::Kind::started; });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the update server timed out");
  // The transfer had begun, so the time-out came during the body, not before the answer started.
  EXPECT_TRUE(started);
  EXPECT_FALSE(s.install(rid));
  EXPECT_EQ(read_file(installed), "the installed version");
}

// A signature proves who made a package, not which version it is: the signed trusted comment must name
// exactly the offered version.
TEST_F(UpdaterFeed, APackageSignedForAnotherVersionIsRefused) {
  struct Case {
    const char* manifest;
    std::string error;
  } cases[] = {
      {"/rollback.json", "the update's signature is for version 0.9.0, not 9.9.9; nothing was installed"},
      {"/mismatch.json",
       "the update's signature is for version 1.0.0-beta.8, not 1.0.0; nothing was installed"},
  };
  for (const auto& c : cases) {
    auto s = service(server.base + c.manifest);
    const auto rid = offered(s);
    auto d = s.download(rid, {});
    ASSERT_FALSE(d) << c.manifest;
    EXPECT_EQ(d.error(), c.error);
    auto i = s.install(rid);
    ASSERT_FALSE(i) << c.manifest;
    EXPECT_EQ(i.error(), "the update has not been downloaded and verified");
    EXPECT_EQ(read_file(installed), "the installed version");
    // A refused package must leave no temporary file behind.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// An endless answer is written to the package's folder as it comes and ends at the size limit: the process
// does not grow with it, and nothing of it stays.
TEST_F(UpdaterFeed, AnEndlessDownloadStaysOnDiskAndWithinItsLimit) {
  auto peak_kb = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  // 96 MiB: large enough that holding it in memory would exceed the 32 MiB growth allowed below.
  constexpr std::uint64_t kLimit = 96ull << 20;
  auto s = service(server.base + "/endless.json", updater::DownloadLimits{std::chrono::minutes(5), kLimit});
  const auto rid = offered(s);
  // Writing 5 to clear_refs resets the process's peak resident size, so only the download's own
  // growth is measured.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = peak_kb();
  std::uint64_t received = 0;
  auto d = s.download(rid, [&](const updater::Progress& p) { received += p.chunk_length; });
  const long growth_kb = peak_kb() - before;
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the answer is larger than " + std::to_string(kLimit) + " bytes");
  // The progress events add up to what came before the limit (the last write is refused whole).
  EXPECT_GT(received, kLimit - (1u << 20));
  EXPECT_LE(received, kLimit);
  EXPECT_LT(growth_kb, 32 * 1024) << "peak grew by " << growth_kb << " kB for " << received << " bytes";
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_file(installed), "the installed version");
}

// Bytes that keep coming, too slowly to ever finish, end at the download's deadline.
TEST_F(UpdaterFeed, ATricklingDownloadEndsAtItsDeadline) {
  // The size limit of 1 GiB is far out of reach, so only the 300 ms deadline can end this
  // download.
  auto s = service(server.base + "/trickle.json", updater::DownloadLimits{300ms, 1u << 30});
  const auto rid = offered(s);
  auto d = s.download(rid, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the download did not finish within 300 ms");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdaterFeed, RefusesInsecureAndFailedAnswers) {
  struct Case {
    std::string endpoint, error;
  };
  const Case cases[] = {
      {server.base + "/to-http/newer.json", "the update server redirected to an address that is not https"},
      {server.base + "/missing.json", "the update server answered with status 404"},
      {selfsigned.base + "/newer.json", ""},  // an untrusted certificate: libcurl's own text
  };
  for (const auto& c : cases) {
    auto s = service(c.endpoint);
    auto r = s.check(5s);
    ASSERT_FALSE(r) << c.endpoint;
    if (!c.error.empty())
      EXPECT_EQ(r.error(), c.error) << c.endpoint;
    else
      EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
  // A package address that redirects to http is refused on download.
  auto s = service(server.base + "/package-to-http.json");
  const auto rid = offered(s);
  auto d = s.download(rid, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the update server redirected to an address that is not https");
}

}  // namespace
