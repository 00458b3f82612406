// Adding and removing accounts: the account test first, then the password, then the list.
#include "mail/accounts_add.h"

#include <utility>

#include "mail/account.h"
#include "mail/send.h"
#include "records/text.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"
#include "store/start_frame.h"
#include "store/start_screen.h"
#include "store/store.h"

namespace accounts {

namespace {

// A random version-4 UUID in its lower-case hyphenated form.
std::string new_id() {
  std::string hex = store::random_hex32();
  hex[12] = '4';
  hex[16] = "89ab"[std::stoi(std::string(1, hex[16]), nullptr, 16) & 3];
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace

asio::awaitable<error::Result<model::Account>> add(model::AccountInput input, Tester test) {
  if (!test) test = [](model::AccountInput in) { return mail::test_account(std::move(in)); };
  // g++ 12 destroys temporaries inside a co_await expression twice: every awaited task is made first.
  auto testing = test(input);
  auto tested = co_await std::move(testing);
  if (!tested) co_return std::move(tested).error();

  const std::string key = normalize_address(input.email);
  std::optional<model::Account> existing;
  for (auto& a : list()) {
    if (a.email == key) {
      existing = std::move(a);
      break;
    }
  }
  const std::string id = existing ? existing->id : new_id();

  auto store_password = secrets::set(id, input.password);
  auto stored = co_await std::move(store_password);
  if (!stored) co_return std::move(stored).error();

  std::lock_guard lock(LOCK);
  auto accounts = list();
  if (existing) {
    // The current copy, so that a change made meanwhile (colour, aliases) is kept.
    for (const auto& a : accounts)
      if (a.id == id) {
        existing = a;
        break;
      }
  }
  std::string name(text::trim(input.name));
  model::Account account;
  if (existing) {
    account = *existing;
    if (!name.empty()) account.name = std::move(name);
    account.server = input.server;
  } else {
    account.id = id;
    account.name = name.empty() ? key : std::move(name);
    account.email = key;
    account.server = input.server;
    account.color = std::string(PALETTE[accounts.size() % PALETTE.size()]);
    account.notify = true;
  }
  bool replaced = false;
  for (auto& a : accounts) {
    if (a.id == account.id) {
      a = account;
      replaced = true;
      break;
    }
  }
  if (!replaced) accounts.push_back(account);
  auto saved = save(accounts);
  if (!saved) co_return std::move(saved).error();
  co_return account;
}

asio::awaitable<error::Result<void>> remove(std::string id) {
  {
    std::lock_guard lock(LOCK);
    auto accounts = list();
    std::erase_if(accounts, [&](const model::Account& a) { return a.id == id; });
    auto saved = save(accounts);
    if (!saved) co_return std::move(saved).error();
  }
  // The last screen, kept as data and as a picture, may show the account's mail.
  start_screen::forget();
  start_frame::forget();
  // Its kept copies of sent messages go with it, also when the password cannot be removed below: nothing
  // would ever file them.
  mail::drop_kept_copies(id);
  auto remove_password = secrets::remove(id);
  auto removed = co_await std::move(remove_password);
  if (!removed) co_return std::move(removed).error();
  cache::drop_account(id);
  co_return error::Result<void>();
}

}  // namespace accounts
