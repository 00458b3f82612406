/*
 * Keeps one password per account in the Secret Service through libsecret's blocking calls, and
 * runs those calls away from the awaiting coroutine. Each backend call opens the service and
 * searches by the "service" and "username" attributes. From the lock state of the matches and of
 * the default collection, it then reads, writes or deletes, or reports "locked" or "missing". The
 * public get, set and remove copy the current Backend out of a process-wide State, wrap the call
 * with its arguments in a std::function and hand it to run_blocking. run_blocking runs it on the
 * pool executor and posts the result back to the awaiting task's executor.
 */
#include "store/secrets.h"

#include <libsecret/secret.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace secrets {

namespace {

// ---- owning handles ----
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
// g_object_unref takes a gpointer, so this one deleter serves both the service and the collection
// pointers.
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttrsPtr = std::unique_ptr<GHashTable, HashUnref>;
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
// A list of SecretItem references, as the search returns it.
struct Items {
  GList* list = nullptr;
  Items() = default;
  // The list owns one reference per item, dropped by g_list_free_full; with copying deleted there
  // is no move either, so the list is freed exactly once and search hands it out through a
  // shared_ptr.
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

// Entries are found by these two attributes only, whatever schema name stored them.
const SecretSchema kSchema = {"com.quenlor.mail.Password",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// These texts are shared by get, set and remove, so every call reports a missing or locked entry
// in the same words.
constexpr const char* kMissing = "No matching entry found in the secret store";
constexpr const char* kLocked = "The secret store is locked";

error::MailError storage(std::string text) {
  return error::MailError(error::Code::Storage, std::move(text));
}

error::Result<ServicePtr> open_service() {
  GError* raw = nullptr;
  // The GError is owned right away so it is freed on every return path; a service error goes
  // through fail, and a null service without an error gets a generic "storage" text.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!service) return err ? backend::fail(err.get()) : storage("The secret store is not available");
  return ServicePtr(service);
}

AttrsPtr attributes(const std::string& user) {
  // A string_view gives no terminated pointer, so SERVICE is copied into a std::string for
  // c_str().
  const std::string service(SERVICE);
  return AttrsPtr(
      secret_attributes_build(&kSchema, "service", service.c_str(), "username", user.c_str(), nullptr));
}

// Every entry of the user, locked ones included; nothing is unlocked (that would need a prompt).
error::Result<std::shared_ptr<Items>> search(SecretService* service, const std::string& user) {
  auto attrs = attributes(user);
  GError* raw = nullptr;
  auto items = std::make_shared<Items>();
  // SECRET_SEARCH_ALL returns every match instead of the first; without an unlock flag, locked
  // items come back still locked.
  items->list = secret_service_search_sync(service, &kSchema, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr err(raw);
  if (err) return backend::fail(err.get());
  return items;
}

// Whether the default collection, where new entries go, is locked. A store without one is not locked.
error::Result<bool> default_locked(SecretService* service) {
  GError* raw = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return backend::fail(err.get());
  return collection && secret_collection_get_locked(collection.get());
}

bool is_missing(const GError* err) {
  // Null-safe, so remove can pass a null error straight from a successful delete.
  return err && err->domain == SECRET_ERROR && err->code == SECRET_ERROR_NO_SUCH_OBJECT;
}

}  // namespace

namespace backend {

error::MailError fail(const GError* err) {
  if (!err) return storage("Unknown secret store failure");
  std::string text = err->message ? err->message : "";
  // Only a "no such object" error becomes "auth"; every other domain or code is "storage".
  if (is_missing(err)) return error::MailError(error::Code::Auth, std::move(text));
  return storage(std::move(text));
}

error::Result<std::string> get(const std::string& user) {
  auto service = open_service();
  if (!service) return std::move(service).error();
  auto items = search(service->get(), user);
  if (!items) return std::move(items).error();
  SecretItem* found = nullptr;
  bool locked = false;
  // The first unlocked match wins, and locked ones before it only set the flag. For example, with
  // matches [locked, unlocked] the second is read and no "locked" is reported.
  for (GList* l = (*items)->list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
    } else {
      found = item;
      break;
    }
  }
  if (!found) {
    // At least one match exists but every one is locked, so the entry is there yet unreadable.
    if (locked) return storage(kLocked);
    // A locked keyring hides nothing from the search here, but say "locked" rather than "missing" when the
    // collection the entry would live in is locked.
    auto is_locked = default_locked(service->get());
    if (!is_locked) return std::move(is_locked).error();
    if (*is_locked) return storage(kLocked);
    return error::MailError(error::Code::Auth, kMissing);
  }
  GError* raw = nullptr;
  // The secret must be loaded into the item before secret_item_get_secret can return it; the value
  // returned is a new reference, released by ValuePtr.
  const bool loaded = secret_item_load_secret_sync(found, nullptr, &raw);
  ErrorPtr err(raw);
  if (!loaded || err) return err ? fail(err.get()) : storage("The secret could not be loaded");
  ValuePtr value(secret_item_get_secret(found));
  if (!value) return storage("The secret could not be loaded");
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  // Bytes that are not valid UTF-8 are refused, so the returned string always holds text.
  if (!bytes || !g_utf8_validate(bytes, static_cast<gssize>(len), nullptr))
    return storage("The stored secret is not valid UTF-8 text");
  return std::string(bytes, len);
}

error::Result<void> set(const std::string& user, const std::string& password) {
  auto service = open_service();
  if (!service) return std::move(service).error();
  auto items = search(service->get(), user);
  if (!items) return std::move(items).error();
  // The value is built once and reused, both for an existing item and for a new entry.
  ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  bool locked = false;
  for (GList* l = (*items)->list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // Locked matches are skipped. The first unlocked one is overwritten and the call returns,
    // leaving any further matches untouched.
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    GError* raw = nullptr;
    const bool ok = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
    ErrorPtr err(raw);
    // Unlike get, a write error is always "storage", even a "no such object" one.
    if (!ok || err) return err ? storage(err->message) : storage("The secret could not be stored");
    return {};
  }
  // Only locked matches exist; storing a new entry beside them would leave two entries for the
  // account.
  if (locked) return storage(kLocked);
  auto is_locked = default_locked(service->get());
  if (!is_locked) return std::move(is_locked).error();
  if (*is_locked) return storage(kLocked);
  auto attrs = attributes(user);
  // For user "a1" the label reads "com.quenlor.mail (a1)".
  const std::string label = std::string(SERVICE) + " (" + user + ")";
  GError* raw = nullptr;
  const bool ok = secret_service_store_sync(service->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok || err) return err ? storage(err->message) : storage("The secret could not be stored");
  return {};
}

error::Result<void> remove(const std::string& user) {
  auto service = open_service();
  if (!service) return std::move(service).error();
  auto items = search(service->get(), user);
  if (!items) return std::move(items).error();
  // Every match is checked for a lock before any delete, so a locked entry stops the call before
  // anything is removed.
  for (GList* l = (*items)->list; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return storage(kLocked);
  if (!(*items)->list) {
    // Nothing found is success only when nothing could be hidden by a locked keyring.
    auto is_locked = default_locked(service->get());
    if (!is_locked) return std::move(is_locked).error();
    if (*is_locked) return storage(kLocked);
    return {};
  }
  for (GList* l = (*items)->list; l; l = l->next) {
    GError* raw = nullptr;
    const bool ok = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    ErrorPtr err(raw);
    // The item vanished between search and delete; any other failure stops the loop, leaving later
    // matches in place.
    if (is_missing(err.get())) continue;  // gone meanwhile: that is what remove wants
    if (!ok || err) return err ? storage(err->message) : storage("The secret could not be deleted");
  }
  return {};
}

}  // namespace backend

// ---- the backend in use and the pool ----

namespace {

// The mutex guards both fields. backend starts as the Secret Service, and executor stays empty
// until pool_executor or use_blocking_executor fills it.
struct State {
  std::mutex mutex;
  Backend backend = secret_service();
  std::optional<asio::any_io_executor> executor;
};

State& state() {
  // A function-local static is initialised on first use, and C++ makes that initialisation
  // thread-safe.
  static State s;
  return s;
}

Backend current_backend() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A copy is returned so the backend call itself runs outside the lock.
  return s.backend;
}

asio::any_io_executor pool_executor() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The two-thread pool is created only when no executor was installed before the first blocking
  // call; once set, the executor is kept until use_blocking_executor replaces it.
  if (!s.executor) {
    // The module's own small pool, until the runtime hands over its pool for blocking work.
    static asio::thread_pool pool(2);
    s.executor = pool.get_executor();
  }
  return *s.executor;
}

// The call runs on the pool as a plain function, and its result is posted back to the waiting task's own
// executor: no coroutine starts here and no coroutine frame is touched on the pool. (The runtime's
// net::blocking does the same for the parts above the store.)
template <class T>
error::Result<T> call_caught(const std::function<error::Result<T>()>& call) {
  // Every exception becomes a "storage" result so none escapes on a pool thread; a system_error is
  // reported by its code's message rather than its what() text.
  try {
    return call();
  } catch (const std::system_error& e) {
    return storage(e.code().message());
  } catch (const std::exception& e) {
    return storage(e.what());
  } catch (...) {
    return storage("The secret store task failed");
  }
}

template <class T>
asio::awaitable<error::Result<T>> run_blocking(std::function<error::Result<T>()> call) {
  auto start = [](auto handler, asio::any_io_executor pool, std::function<error::Result<T>()> f) {
    // The work guard keeps the awaiting task's executor from running out of work while the call
    // runs on the pool.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
      auto result = call_caught(f);
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      // The guard is released only after the completion is posted, so that executor always has
      // pending work until the handler runs.
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(error::Result<T>)>(
      start, asio::use_awaitable, pool_executor(), std::move(call));
}

}  // namespace

Backend secret_service() {
  // The three plain functions convert to the std::function members.
  return Backend{backend::get, backend::set, backend::remove};
}

// Empty members are filled with the Secret Service calls before the lock is taken, so a partly
// filled Backend never leaves a call without a target.
void use_backend(Backend replacement) {
  auto defaults = secret_service();
  if (!replacement.get) replacement.get = defaults.get;
  if (!replacement.set) replacement.set = defaults.set;
  if (!replacement.remove) replacement.remove = defaults.remove;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.backend = std::move(replacement);
}

void use_blocking_executor(asio::any_io_executor executor) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.executor = std::move(executor);
}

asio::awaitable<error::Result<std::string>> blocking(std::function<error::Result<std::string>()> call) {
  return run_blocking<std::string>(std::move(call));
}

asio::awaitable<error::Result<void>> blocking(std::function<error::Result<void>()> call) {
  return run_blocking<void>(std::move(call));
}

asio::awaitable<error::Result<std::string>> get(std::string account_id) {
  // The backend is read when get is called, not when the awaitable is first awaited; the id is
  // moved into the closure that runs on the pool.
  auto call = current_backend().get;
  return blocking([call, id = std::move(account_id)] { return call(id); });
}

asio::awaitable<error::Result<void>> set(std::string account_id, std::string password) {
  auto call = current_backend().set;
  // The password is moved into the closure and lives until that closure is destroyed after the
  // pool has run it.
  return blocking([call, id = std::move(account_id), pw = std::move(password)] { return call(id, pw); });
}

asio::awaitable<error::Result<void>> remove(std::string account_id) {
  auto call = current_backend().remove;
  return blocking([call, id = std::move(account_id)] { return call(id); });
}

}  // namespace secrets
