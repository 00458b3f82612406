// The secret service of the test session (gnome-keyring in tests/peers/session): an entry stored, read back
// and deleted through libsecret, and a missing entry told apart from a failure.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "peers.h"

namespace {

// A schema with a single string attribute, "user"; the entry with a null name ends the attribute
// list. With SECRET_SCHEMA_NONE, lookups also match on the schema name.
const SecretSchema kSchema = {
    "com.quenlor.mail.rig-test",
    SECRET_SCHEMA_NONE,
    {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// Owns the GError that libsecret fills on failure and frees it on scope exit. Each call gets its
// own guard, so an error is never reused; `text()` is empty when no error was set.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : ""; }
};

}  // namespace

TEST(RigKeyring, StoresReadsAndDeletesASecret) {
  if (peers::env("DBUS_SESSION_BUS_ADDRESS").empty()) {
    if (peers::required()) FAIL() << "no D-Bus session although QM_REQUIRE_PEERS is set";
    GTEST_SKIP() << "no D-Bus session: run inside tests/peers/session";
  }
  // A unique user attribute keeps entries left by earlier runs from matching.
  std::string user = peers::unique_name("keyring");
  const char* password = "pässwort mit \"Zeichen\"";

  ErrorGuard store;
  // Stores the secret under a label in the default collection; the varargs attribute list must end
  // with nullptr.
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Quenlor rig test", password,
                                         nullptr, &store.error, "user", user.c_str(), nullptr))
      << store.text();

  ErrorGuard lookup;
  gchar* found = secret_password_lookup_sync(&kSchema, nullptr, &lookup.error, "user", user.c_str(), nullptr);
  ASSERT_NE(found, nullptr) << lookup.text();
  EXPECT_STREQ(found, password);
  // A string returned by a lookup must be released with `secret_password_free`.
  secret_password_free(found);

  ErrorGuard clear;
  EXPECT_TRUE(secret_password_clear_sync(&kSchema, nullptr, &clear.error, "user", user.c_str(), nullptr))
      << clear.text();

  ErrorGuard missing;
  // For a missing entry, the lookup returns nullptr and leaves the error unset, which tells it
  // apart from a failed lookup.
  EXPECT_EQ(secret_password_lookup_sync(&kSchema, nullptr, &missing.error, "user", user.c_str(), nullptr),
            nullptr);
  EXPECT_EQ(missing.error, nullptr) << "a missing entry is no error";
  ErrorGuard again;
  // Clearing returns FALSE when nothing matched.
  EXPECT_FALSE(secret_password_clear_sync(&kSchema, nullptr, &again.error, "user", user.c_str(), nullptr));
  EXPECT_EQ(again.error, nullptr) << "clearing a missing entry is no error";
}
