// Passwords stored, read, replaced and deleted in a real gnome-keyring over D-Bus.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "secrets_keyring.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

// Runs one operation to its end (results travel in an optional: co_spawn needs a default-constructible
// value).
template <class T>
T run(asio::awaitable<T> task) {
  // A private io_context runs the coroutine to completion on the calling thread; io.run() returns
  // once nothing is left to do.
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
      },
      asio::use_future);
  io.run();
  // fut.get() rethrows any exception from the coroutine; otherwise the optional always holds the
  // value.
  return *fut.get();
}

class Keyring : public ::testing::Test {
 protected:
  // Reuses the session's Secret Service when there is one; otherwise starts a private keyring, and
  // start() returns an empty string on success or the reason it failed.
  static void SetUpTestSuite() {
    if (keyring::session_has_secret_service()) return;
    keyring_ = new keyring::Private;
    why_ = keyring_->start();
  }
  // Deleting a null pointer does nothing, which is the case when the session's service was used.
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    // Each test is skipped with the reason saved by SetUpTestSuite.
    if (!why_.empty()) GTEST_SKIP() << "no Secret Service: " << why_;
  }
  // A fresh account id per test, so tests never see each other's entries.
  std::string id_ = "test-" + store::random_hex32();

  // Shared by every test of the suite; created once and deleted in TearDownTestSuite.
  static inline keyring::Private* keyring_ = nullptr;
  static inline std::string why_;
};

TEST_F(Keyring, APasswordIsStoredReadReplacedAndDeleted) {
  // A missing entry is reported as Auth, not Storage.
  auto missing = run(secrets::get(id_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::Code::Auth) << missing.error().text();

  // Non-ASCII text must round-trip unchanged.
  ASSERT_TRUE(run(secrets::set(id_, "pässwörd €1"))) << "set";
  auto got = run(secrets::get(id_));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "pässwörd €1");

  ASSERT_TRUE(run(secrets::set(id_, "second")));
  EXPECT_EQ(*run(secrets::get(id_)), "second");
  // Entries of other accounts are apart.
  const std::string other = id_ + "-other";
  // An empty password is stored and read back as empty, which differs from a missing entry.
  ASSERT_TRUE(run(secrets::set(other, "")));
  EXPECT_EQ(*run(secrets::get(other)), "");
  EXPECT_EQ(*run(secrets::get(id_)), "second");

  ASSERT_TRUE(run(secrets::remove(id_)));
  auto gone = run(secrets::get(id_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, error::Code::Auth);
  EXPECT_EQ(*run(secrets::get(other)), "");
  ASSERT_TRUE(run(secrets::remove(other)));
}

// Removing is idempotent through both the asynchronous and the blocking call.
TEST_F(Keyring, RemovingAMissingEntrySucceeds) {
  EXPECT_TRUE(run(secrets::remove(id_)));
  EXPECT_TRUE(secrets::backend::remove(id_));
}

// The backend calls block and need no io_context.
TEST_F(Keyring, TheBlockingCallsWorkOnTheirOwnToo) {
  ASSERT_TRUE(secrets::backend::set(id_, "plain"));
  auto got = secrets::backend::get(id_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "plain");
  ASSERT_TRUE(secrets::backend::remove(id_));
  EXPECT_EQ(secrets::backend::get(id_).error().code, error::Code::Auth);
}

}  // namespace
