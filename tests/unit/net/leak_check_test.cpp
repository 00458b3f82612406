// The leak checker of the sanitiser run sees TLS objects that the program loses: a TLS configuration and a
// connection made as the TLS client makes them, then dropped, are reported with the run's suppressions
// (tests/lsan.supp) in force. Skipped where no leak checker is linked in or preloaded.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// The objects' addresses disguised, so that no word in memory points to them.
struct Lost {
  std::uintptr_t ctx = 0;
  std::uintptr_t ssl = 0;
};

__attribute__((noinline)) Lost make_and_drop() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  return Lost{~reinterpret_cast<std::uintptr_t>(ctx), ~reinterpret_cast<std::uintptr_t>(ssl)};
}

// Overwrites the stack below the caller, where the frames that made the objects left their addresses.
__attribute__((noinline)) void scrub_stack() {
  volatile char area[65536];
  std::memset(const_cast<char*>(area), 0, sizeof area);
}

TEST(LeakCheck, ALostTlsConfigurationAndConnectionAreReported) {
  if (!__lsan_do_recoverable_leak_check) GTEST_SKIP() << "no leak checker in this build";
  const Lost lost = make_and_drop();
  ASSERT_NE(lost.ctx, ~std::uintptr_t{0});
  ASSERT_NE(lost.ssl, ~std::uintptr_t{0});
  scrub_stack();
  testing::internal::CaptureStderr();
  const int found = __lsan_do_recoverable_leak_check();
  const std::string report = testing::internal::GetCapturedStderr();
  // Freed again, so that the check at the program's end finds nothing of them.
  SSL_free(reinterpret_cast<SSL*>(~lost.ssl));
  SSL_CTX_free(reinterpret_cast<SSL_CTX*>(~lost.ctx));
  EXPECT_NE(found, 0) << "the lost TLS objects were not reported:\n" << report;
  EXPECT_NE(report.find("Direct leak"), std::string::npos) << report;
}

}  // namespace
