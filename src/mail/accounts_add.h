// Adding an account (after its settings and password passed the account test) and removing one with its
// password and cache. The list itself is the store's (store/accounts.h).
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "records/error.h"
#include "records/model.h"

namespace accounts {

// The check that an account's settings and password work; `mail::test_account` unless a test gives another.
using Tester = std::function<asio::awaitable<error::Result<void>>(model::AccountInput)>;

// Creates the account after the account test passed and its password is stored; the same address again
// (trimmed, lower-cased) updates that account's name (unless blank) and servers instead. A new account gets
// the palette colour of its position. Errors: the test's, the secret store's, "storage" for the list.
asio::awaitable<error::Result<model::Account>> add(model::AccountInput input, Tester test = {});

// Removes the account from the list, then its kept copies of sent messages, its password, then its cache
// directory. An id that is not in the list still has its copies, secret and cache removed, and succeeds.
asio::awaitable<error::Result<void>> remove(std::string id);

}  // namespace accounts
