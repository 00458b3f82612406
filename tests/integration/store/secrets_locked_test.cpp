// A locked keyring is never taken for a missing entry: every call answers "storage". Runs on a private
// keyring of its own, since locking the session's keyring would disturb every other test.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "secrets_keyring.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

// Locks the default collection through the Secret Service (locking needs no prompt).
std::string lock_default() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!service) {
    std::string why = err ? err->message : "no service";
    g_clear_error(&err);
    return why;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &err);
  std::string why;
  if (!collection) {
    why = err ? err->message : "no default collection";
  } else {
    GList* objects = g_list_append(nullptr, collection);
    if (secret_service_lock_sync(service, objects, nullptr, nullptr, &err) != 1)
      why = err ? err->message : "not locked";
    g_list_free(objects);
    if (why.empty() && !secret_collection_get_locked(collection)) why = "still unlocked";
    g_object_unref(collection);
  }
  g_clear_error(&err);
  g_object_unref(service);
  return why;
}

TEST(SecretsLocked, ALockedKeyringIsStorageNeverAMissingEntry) {
  keyring::Private ring;
  if (auto why = ring.start(); !why.empty()) GTEST_SKIP() << "no private keyring: " << why;
  const std::string stored = "locked-" + store::random_hex32();
  const std::string never = "never-" + store::random_hex32();
  ASSERT_TRUE(secrets::backend::set(stored, "secret"));
  ASSERT_EQ(*secrets::backend::get(stored), "secret");
  ASSERT_EQ(lock_default(), "");

  for (const auto& id : {stored, never}) {
    auto got = secrets::backend::get(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().code, error::Code::Storage) << id << ": " << got.error().text();
  }
  // Nothing can be found in a locked keyring: "never" is not reported as missing.
  EXPECT_EQ(secrets::backend::get(never).error().text(), "Storage: The secret store is locked");
  auto set = secrets::backend::set(stored, "other");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, error::Code::Storage);
  auto set_new = secrets::backend::set(never, "other");
  ASSERT_FALSE(set_new);
  EXPECT_EQ(set_new.error().code, error::Code::Storage);
  for (const auto& id : {stored, never}) {
    auto removed = secrets::backend::remove(id);
    ASSERT_FALSE(removed) << id;
    EXPECT_EQ(removed.error().code, error::Code::Storage) << id << ": " << removed.error().text();
  }
}

}  // namespace
