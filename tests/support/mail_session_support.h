// What the mail integration tests share: a scratch data root, an account in "accounts.json" that points at a
// test server, its password from a counting stand-in for the secret store, and running core tasks to their
// end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "mail/session.h"
#include "net/runtime.h"
#include "peers.h"
#include "scratch.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store/store.h"

namespace mailtest {

// One data root for the whole process, removed at exit.
inline const std::filesystem::path& data_root() {
  return scratch::process_root("quenlor-mail-test");
}

// Passwords by account id, and how often the secret store was asked.
struct Passwords {
  std::mutex mutex;
  std::map<std::string, std::string> by_account;
  std::atomic<int> reads{0};
};
inline Passwords& passwords() {
  static Passwords p;
  static const bool installed = [] {
    secrets::use_backend({.get = [](const std::string& user) -> error::Result<std::string> {
                            auto& pw = passwords();
                            ++pw.reads;
                            std::lock_guard lock(pw.mutex);
                            auto it = pw.by_account.find(user);
                            if (it == pw.by_account.end()) return error::MailError(error::Code::Auth);
                            return it->second;
                          },
                          .set = {},
                          .remove = {}});
    return true;
  }();
  (void)installed;
  return p;
}

// Adds (or replaces) an account for this login on the server and gives the secret store its password.
inline model::Account add_account(const std::string& id, const peers::ImapServer& server,
                                  const std::string& user, const std::string& pass) {
  (void)data_root();
  model::Account a;
  a.id = id;
  a.name = id;
  a.email = user;
  a.server.imap_host = server.host;
  a.server.imap_port = server.tls_port;
  a.server.imap_security = model::Security::Tls;
  a.server.smtp_host = server.host;
  a.server.smtp_port = 465;
  auto list = accounts::list();
  std::erase_if(list, [&](const model::Account& x) { return x.id == id; });
  list.push_back(a);
  EXPECT_TRUE(accounts::save(list));
  auto& pw = passwords();
  std::lock_guard lock(pw.mutex);
  pw.by_account[id] = pass;
  return a;
}

// A fresh account for the server's own login, the only one in "accounts.json" (so that watchers and bulk
// actions see no account of an earlier test), its password given to the secret store.
inline model::Account sole_account(const peers::ImapServer& server) {
  (void)data_root();
  EXPECT_TRUE(accounts::save({}));
  return add_account(peers::unique_name("acct"), server, server.user, server.pass);
}

// A strand of the runtime: a task's operations (and the races inside its time-outs) never run on two threads
// at once, as for every task the program starts.
inline asio::any_io_executor strand() {
  return asio::make_strand(net::runtime().get_executor());
}

// Runs a core task on its own strand of the runtime and waits for it.
template <class T>
T run(asio::awaitable<T> task) {
  return net::block_on(strand(), std::move(task));
}

// Starts a core task on its own strand of the runtime; its result arrives in the future.
template <class T>
std::future<T> start(asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
    auto value = co_await std::move(t);
    out->set_value(std::move(value));
  };
  asio::co_spawn(strand(), body(std::move(task), promise), asio::detached);
  return future;
}

// Lets the account's connection read the answers of the commands it sent without waiting for them (the \Seen
// of an open): one NOOP. Another client sees such a change for certain only afterwards.
inline void settle(const std::string& account) {
  (void)run([](std::string id) -> asio::awaitable<bool> {
    auto held = co_await mail::session(id);
    if (!held) co_return false;
    auto answered = co_await held->conn().noop();
    co_return static_cast<bool>(answered);
  }(account));
}

// A test with an account of the test IMAP server and a fresh folder of that server (named from `prefix`),
// which `admin_`, a client of its own, fills. The account's session is closed after each test.
class FolderAccountTest : public ::testing::Test {
 protected:
  explicit FolderAccountTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    QM_PEER_OR_SKIP(found, peers::find_imap());
    server_ = found;
    box_.emplace(server_, prefix_);
    admin_.emplace(peers::ImapClient::login(server_));
    id_ = peers::unique_name("acct");
    add_account(id_, server_, server_.user, server_.pass);
  }
  void TearDown() override {
    if (!id_.empty()) run(mail::close(id_));
    if (admin_) admin_->logout();
  }

  peers::ImapServer server_;
  std::optional<peers::TempMailbox> box_;
  std::optional<peers::ImapClient> admin_;
  std::string id_;

 private:
  std::string prefix_;
};

}  // namespace mailtest
