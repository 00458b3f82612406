// Each account's password in the desktop's secret store (the freedesktop Secret Service), one entry per
// account found by the service name "com.quenlor.mail" and the account id as user name.
//
// The store is only ever called on the pool for blocking work: secrets::get/set/remove copy their arguments,
// run the plain call there and resume the caller with the result. A missing entry is told apart from every
// other failure: get answers "auth" for it, remove treats it as success; a locked keyring, an absent or
// failing service and a failed pool task are "storage". Details are the store's own texts; passwords never
// appear in them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "records/error.h"

typedef struct _GError GError;

namespace secrets {

inline constexpr std::string_view SERVICE = "com.quenlor.mail";

// The plain, blocking calls on the Secret Service of the session bus.
namespace backend {
error::Result<std::string> get(const std::string& user);
error::Result<void> set(const std::string& user, const std::string& password);
error::Result<void> remove(const std::string& user);
// A secret-store error as a MailError: "auth" when it says that the entry does not exist, else "storage";
// the detail is the error's message.
error::MailError fail(const GError* err);
}  // namespace backend

// The three calls the async operations make; the Secret Service unless replaced (tests inject failures).
struct Backend {
  std::function<error::Result<std::string>(const std::string& user)> get;
  std::function<error::Result<void>(const std::string& user, const std::string& password)> set;
  std::function<error::Result<void>(const std::string& user)> remove;
};
// Replaces the backend for the rest of the process (or until the next call); empty members keep the
// Secret Service call. Meant for tests; call it before any operation runs.
void use_backend(Backend backend);
// The Secret Service backend.
Backend secret_service();

// Where blocking calls run. Until the runtime installs its pool for blocking work, a small pool of this
// module serves. Set once, before the first call.
void use_blocking_executor(asio::any_io_executor executor);

// Runs `call` on the pool for blocking work and resumes the caller with its result; a task that throws or is
// cancelled gives "storage" with its text.
asio::awaitable<error::Result<std::string>> blocking(std::function<error::Result<std::string>()> call);
asio::awaitable<error::Result<void>> blocking(std::function<error::Result<void>()> call);

// The account's password; "auth" when none is stored, "storage" for every other failure.
asio::awaitable<error::Result<std::string>> get(std::string account_id);
// Stores the password, replacing an earlier one; "storage" on failure.
asio::awaitable<error::Result<void>> set(std::string account_id, std::string password);
// Deletes the entry; a missing one is success; "storage" on failure.
asio::awaitable<error::Result<void>> remove(std::string account_id);

}  // namespace secrets
