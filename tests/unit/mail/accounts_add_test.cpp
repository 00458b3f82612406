// Adding and removing accounts around an in-memory secret store and a stand-in account test; the real servers
// and keyring are in tests/integration/accounts_add_test.cpp.
#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <map>
#include <mutex>
#include <regex>

#include "mail/accounts_add.h"
#include "net/runtime.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"
#include "store/start_frame.h"
#include "store/start_screen.h"
#include "store_scratch.h"

namespace {

// Runs a task to its end on a strand of the runtime (one thread at a time, as the program's own tasks run).
template <class T>
T run_on_strand(asio::awaitable<T> task) {
  return net::block_on(asio::make_strand(net::runtime().get_executor()), std::move(task));
}

using error::Code;
using error::MailError;

struct Memory {
  std::mutex m;
  std::map<std::string, std::string> entries;
  bool fail_set = false;
  bool fail_remove = false;
};
Memory MEM;

class AccountsAdd : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    std::lock_guard lk(MEM.m);
    MEM.entries.clear();
    MEM.fail_set = MEM.fail_remove = false;
    secrets::use_backend(
        secrets::Backend{[](const std::string& user) -> error::Result<std::string> {
                           std::lock_guard lk(MEM.m);
                           auto it = MEM.entries.find(user);
                           if (it == MEM.entries.end()) return MailError(Code::Auth, "No matching entry");
                           return it->second;
                         },
                         [](const std::string& user, const std::string& pw) -> error::Result<void> {
                           std::lock_guard lk(MEM.m);
                           if (MEM.fail_set) return MailError(Code::Storage, "keyring locked");
                           MEM.entries[user] = pw;
                           return {};
                         },
                         [](const std::string& user) -> error::Result<void> {
                           std::lock_guard lk(MEM.m);
                           if (MEM.fail_remove) return MailError(Code::Storage, "keyring locked");
                           MEM.entries.erase(user);
                           return {};
                         }});
  }
  void TearDown() override { secrets::use_backend(secrets::secret_service()); }

  static std::string secret(const std::string& id) {
    std::lock_guard lk(MEM.m);
    auto it = MEM.entries.find(id);
    return it == MEM.entries.end() ? "<none>" : it->second;
  }
};

model::AccountInput input(std::string name, std::string email, std::string pw = "pw") {
  model::AccountInput in;
  in.name = std::move(name);
  in.email = std::move(email);
  in.password = std::move(pw);
  in.server = {" imap.example.org", 993, model::Security::Tls,
               "smtp.example.org ", 587, model::Security::Starttls};
  return in;
}

accounts::Tester passes(std::vector<model::AccountInput>* seen = nullptr) {
  return [seen](model::AccountInput in) -> asio::awaitable<error::Result<void>> {
    if (seen) seen->push_back(in);
    co_return error::Result<void>();
  };
}

error::Result<model::Account> add(model::AccountInput in, accounts::Tester t = passes()) {
  return run_on_strand(accounts::add(std::move(in), std::move(t)));
}

}  // namespace

TEST_F(AccountsAdd, NewAccountsThenTheSameAddressUpdatesInsteadOfDoubling) {
  std::vector<model::AccountInput> seen;
  auto a = add(input("  Anna ", " Anna@Example.ORG ", " secret "), passes(&seen));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].password, " secret ");
  EXPECT_TRUE(std::regex_match(
      a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->id;
  EXPECT_EQ(a->name, "Anna");
  EXPECT_EQ(a->email, "anna@example.org");
  EXPECT_EQ(a->server.imap_host, " imap.example.org");  // hosts as given
  EXPECT_EQ(a->color, accounts::PALETTE[0]);
  EXPECT_TRUE(a->notify);
  EXPECT_EQ(secret(a->id), " secret ");
  EXPECT_EQ(accounts::list(), std::vector<model::Account>{*a});

  // Signature and colour set by the user stay when the address is added again; a blank name keeps the name.
  model::AccountUpdate u;
  u.signature = "-- Anna";
  ASSERT_TRUE(accounts::update(a->id, u));
  auto in = input(" \t", "anna@example.org\n", "new");
  in.server.smtp_port = 465;
  auto again = add(in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(again->name, "Anna");
  EXPECT_EQ(again->signature, "-- Anna");
  EXPECT_EQ(again->server.smtp_port, 465);
  EXPECT_EQ(secret(a->id), "new");
  ASSERT_EQ(accounts::list().size(), 1u);

  // A blank name on a new account: the address; the fifth account gets palette colour 4.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(input("n", "u" + std::to_string(i) + "@x")));
  auto fifth = add(input("   ", " Fifth@X "));
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->name, "fifth@x");
  EXPECT_EQ(fifth->color, accounts::PALETTE[4]);
  EXPECT_EQ(accounts::list().size(), 5u);
}

TEST_F(AccountsAdd, AStoredAddressWithCapitalsIsNotFound) {
  model::Account old;
  old.id = "old";
  old.name = "Old";
  old.email = "Anna@Example.org";  // from an imported file
  ASSERT_TRUE(accounts::save({old}));
  auto a = add(input("Anna", "anna@example.org"));
  ASSERT_TRUE(a);
  EXPECT_NE(a->id, "old");
  EXPECT_EQ(accounts::list().size(), 2u);
}

TEST_F(AccountsAdd, FailuresLeaveTheListAndThePassword) {
  auto refused = [](model::AccountInput) -> asio::awaitable<error::Result<void>> {
    co_return MailError(Code::Auth, "login refused");
  };
  auto r = add(input("A", "a@x"), refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError(Code::Auth, "login refused"));
  EXPECT_TRUE(accounts::list().empty());
  EXPECT_TRUE(MEM.entries.empty());

  MEM.fail_set = true;
  r = add(input("A", "a@x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Storage);
  EXPECT_FALSE(std::filesystem::exists(accounts::path()));
}

TEST_F(AccountsAdd, RemoveTakesListSecretCacheAndLastScreen) {
  auto a = add(input("A", "a@x"));
  auto b = add(input("B", "b@x"));
  ASSERT_TRUE(a && b);
  const auto cache_dir = cache::folder_file(a->id, "INBOX").parent_path().parent_path();
  scratch::write_raw(cache::folder_file(a->id, "INBOX"), "{}");
  // The last screen, as data and as a picture, may show the account's mail.
  scratch::write_raw(start_screen::path(), "{}", 0600);
  scratch::write_raw(start_frame::path(), "picture", 0600);
  // A sent message's copy still waiting for its Sent folder.
  const auto kept = store::data_path("unfiled", store::safe_name(a->id));
  scratch::write_raw(kept / "0000000000001-00.eml", "Subject: x\r\n\r\nsent\r\n", 0600);

  ASSERT_TRUE(run_on_strand(accounts::remove(a->id)));
  EXPECT_EQ(accounts::list(), std::vector<model::Account>{*b});
  EXPECT_EQ(secret(a->id), "<none>");
  EXPECT_EQ(secret(b->id), "pw");
  EXPECT_FALSE(std::filesystem::exists(cache_dir));
  EXPECT_FALSE(std::filesystem::exists(start_screen::path()));
  EXPECT_FALSE(std::filesystem::exists(start_frame::path()));
  EXPECT_FALSE(std::filesystem::exists(kept));

  // Unknown ids succeed and still take their cache; a secret never stored is no failure.
  scratch::write_raw(cache::folder_file("ghost", "INBOX"), "{}");
  ASSERT_TRUE(run_on_strand(accounts::remove("ghost")));
  EXPECT_FALSE(std::filesystem::exists(cache::folder_file("ghost", "INBOX")));

  // A failing secret store: the account is gone from the list, its cache stays; its kept copies go all the
  // same (nothing would ever file them).
  scratch::write_raw(cache::folder_file(b->id, "INBOX"), "{}");
  const auto kept_b = store::data_path("unfiled", store::safe_name(b->id));
  scratch::write_raw(kept_b / "0000000000001-00.eml", "Subject: x\r\n\r\nsent\r\n", 0600);
  MEM.fail_remove = true;
  auto r = run_on_strand(accounts::remove(b->id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Storage);
  EXPECT_TRUE(accounts::list().empty());
  EXPECT_TRUE(std::filesystem::exists(cache::folder_file(b->id, "INBOX")));
  EXPECT_FALSE(std::filesystem::exists(kept_b));
}
