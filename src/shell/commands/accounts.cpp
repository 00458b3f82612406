#include "store/accounts.h"
#include "mail/account.h"
#include "mail/accounts_add.h"
#include "mail/session.h"
#include "mail/watcher.h"
#include "shell/commands/commands.h"
#include "store/secrets.h"

namespace commands {

asio::awaitable<Result<std::vector<model::Account>>> accounts_list() {
  co_return accounts::list();
}

// The test, the secret and the list are in accounts::add; the new account is reconnected before the reply.
// With `op_id` the account test can be cancelled through "mail_undo" with that id while it runs.
asio::awaitable<Result<model::Account>> accounts_add(model::AccountInput input,
                                                     std::optional<std::string> op_id) {
  accounts::Tester test;  // empty: the real account test (a named local; no temporaries inside co_await)
  if (op_id && !op_id->empty())
    test = [id = *op_id](model::AccountInput in) { return mail::test_account(std::move(in), {}, id); };
  Result<model::Account> stored = co_await accounts::add(std::move(input), std::move(test));
  if (stored) {
    std::string id = stored->id;
    co_await restart(std::move(id));
  }
  co_return stored;
}

asio::awaitable<Result<model::Account>> accounts_update(std::string id, model::AccountUpdate patch) {
  co_return accounts::update(id, patch);
}

// The new password is stored only after the account test passed with it; the old one stays otherwise.
asio::awaitable<Result<bool>> accounts_set_password(std::string id, std::string password) {
  const std::vector<model::Account> listed = accounts::list();
  const model::Account* account = nullptr;
  for (const auto& a : listed)
    if (a.id == id) {
      account = &a;
      break;
    }
  if (!account) co_return error::MailError(error::Code::NoAccount);
  model::AccountInput input{account->name, account->email, password, account->server};
  mail::TestLimits limits;
  Result<void> tested = co_await mail::test_account(std::move(input), limits);
  if (!tested) co_return tested.error();
  Result<void> saved = co_await secrets::set(id, std::move(password));
  if (!saved) co_return saved.error();
  co_await restart(std::move(id));
  co_return true;
}

// The watcher and the session go first, so neither reconnects to an account that is being removed.
asio::awaitable<Result<bool>> accounts_remove(std::string id) {
  watcher::stop(id);
  std::string session = id;
  co_await mail::close(std::move(session));
  Result<void> removed = co_await accounts::remove(std::move(id));
  if (!removed) co_return removed.error();
  co_return true;
}

asio::awaitable<void> restart(std::string account_id) {
  watcher::stop(account_id);
  co_await mail::close(std::move(account_id));
  watcher::start_all();
}

}  // namespace commands
