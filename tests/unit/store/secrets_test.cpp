// The secret-store operations around the store itself: the pool, failures of the backend and of the task, and
// the mapping of the store's errors. The real keyring is exercised in tests/integration/secrets_*_test.cpp.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "store/secrets.h"

namespace {

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [t = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
      },
      asio::use_future);
  io.run();
  return *fut.get();
}

error::MailError storage(std::string text) {
  return error::MailError(error::Code::Storage, std::move(text));
}

TEST(Secrets, FailuresOfTheStoreAndOfTheTaskReachTheCaller) {
  const auto caller = std::this_thread::get_id();
  static std::thread::id ran_on;
  secrets::use_backend(
      secrets::Backend{[](const std::string& user) -> error::Result<std::string> {
                         ran_on = std::this_thread::get_id();
                         if (user == "missing")
                           return error::MailError(error::Code::Auth, "No matching entry");
                         if (user == "throws") throw std::runtime_error("backend crashed");
                         if (user == "broken")
                           return storage("The name org.freedesktop.secrets was not provided");
                         return "pw-of-" + user;
                       },
                       [](const std::string& user, const std::string& password) -> error::Result<void> {
                         if (password.empty()) return storage("refused " + user);
                         return {};
                       },
                       [](const std::string&) -> error::Result<void> { throw 42; }});

  auto ok = run(secrets::get("a1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "pw-of-a1");
  EXPECT_NE(ran_on, caller);  // the store is never called on the caller's thread

  auto missing = run(secrets::get("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::MailError(error::Code::Auth, "No matching entry"));
  EXPECT_EQ(run(secrets::get("broken")).error().code, error::Code::Storage);
  // A task that ends abnormally is "storage" with its text.
  EXPECT_EQ(run(secrets::get("throws")).error(), storage("backend crashed"));
  EXPECT_EQ(run(secrets::remove("x")).error().code, error::Code::Storage);

  EXPECT_TRUE(run(secrets::set("a1", "pw")));
  EXPECT_EQ(run(secrets::set("a1", "")).error(), storage("refused a1"));

  // Calls go to the runtime's pool once it is handed over (it lives for the process, like the runtime's).
  static asio::thread_pool runtime_pool(1);
  secrets::use_blocking_executor(runtime_pool.get_executor());
  std::promise<std::thread::id> id;
  asio::post(runtime_pool, [&] { id.set_value(std::this_thread::get_id()); });
  const auto pool_thread = id.get_future().get();
  ASSERT_TRUE(run(secrets::get("a2")));
  EXPECT_EQ(ran_on, pool_thread);
  secrets::use_backend(secrets::secret_service());
}

TEST(Secrets, StoreErrorsMapToAuthOnlyForAMissingEntry) {
  struct Case {
    GQuark domain;
    int code;
    error::Code expected;
  };
  const Case cases[] = {
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, error::Code::Auth},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, error::Code::Storage},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, error::Code::Storage},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error::Code::Storage},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, error::Code::Storage},
  };
  for (const auto& c : cases) {
    GError* err = g_error_new_literal(c.domain, c.code, "the store's words");
    EXPECT_EQ(secrets::backend::fail(err), error::MailError(c.expected, "the store's words")) << c.code;
    g_error_free(err);
  }
  EXPECT_EQ(secrets::backend::fail(nullptr).code, error::Code::Storage);
}

TEST(Secrets, NoSecretServiceAtAllIsStorageNotAMissingEntry) {
  // A bus address that leads nowhere: every call fails with the bus's own text.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlor-test-bus", 1);
  auto got = secrets::backend::get("a1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, error::Code::Storage) << got.error().text();
  ASSERT_TRUE(got.error().detail);
  EXPECT_FALSE(got.error().detail->empty());
  EXPECT_EQ(secrets::backend::remove("a1").error().code, error::Code::Storage);
  EXPECT_EQ(secrets::backend::set("a1", "pw").error().code, error::Code::Storage);
}

}  // namespace
