// The shell's account commands end to end through the dispatcher, against the rig's Dovecot, SMTP peer and a
// real gnome-keyring: add, change the password, remove.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "dispatch_call.h"
#include "records/json.h"
#include "secrets_keyring.h"
#include "shell/app.h"
#include "shell/commands/dispatch.h"
#include "smtp_rig.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store/store.h"

namespace {

// Sends the command through the dispatcher with `shelltest::resolved` and returns its JSON reply
// text.
std::string call(const std::string& name, const std::string& args_json) {
  return shelltest::resolved(name, args_json);
}

// Starts a keyring session for the whole suite. Each test is skipped when no SMTP peer is
// configured or when `why_` holds the reason the Secret Service is unavailable.
class ShellAccounts : public keyring::Suite {
 protected:
  static void SetUpTestSuite() { start("quenlor-shell-accounts"); }
  static void TearDownTestSuite() { stop(); }
  void SetUp() override {
    if (!rig::have_smtp()) GTEST_SKIP() << "no SMTP peer: source the env file of tests/peers/start";
    if (!why_.empty()) GTEST_SKIP() << "no Secret Service: " << why_;
  }
};

TEST_F(ShellAccounts, AddSetPasswordAndRemove) {
  model::AccountInput in = rig::account_input(rig::user(), "wrong");

  // Adding with the wrong password must fail with error "auth" and store no account.
  auto refused = call("accounts_add", R"({"input":)" + json::write(in) + "}");
  EXPECT_EQ(refused.rfind(R"({"ok":false,"error":"auth")", 0), 0u) << refused;
  EXPECT_TRUE(accounts::list().empty());

  in.password = rig::pass();
  auto added = call("accounts_add", R"({"input":)" + json::write(in) + "}");
  // Prefix check first; the exact comparison with the listed account follows below.
  ASSERT_EQ(added.rfind(R"({"ok":true,"data":{)", 0), 0u) << added;
  auto listed = accounts::list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].email, in.email);
  EXPECT_EQ(added, R"({"ok":true,"data":)" + json::write(listed[0]) + "}");
  const std::string id = listed[0].id;
  EXPECT_EQ(call("accounts_list", "{}"), R"({"ok":true,"data":[)" + json::write(listed[0]) + "]}");

  // A wrong new password is refused by the test and the stored one stays.
  auto bad = call("accounts_set_password", R"({"id":")" + id + R"(","password":"wrong"})");
  EXPECT_EQ(bad.rfind(R"({"ok":false,"error":"auth")", 0), 0u) << bad;
  // The secret is read on the strand, and after the refused change it must still be the password
  // that was added.
  auto kept = rig::run_on_strand(secrets::get(id));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, in.password);
  const std::string same = json::write(in.password);
  // Setting the same, correct password again succeeds and answers true.
  EXPECT_EQ(call("accounts_set_password", R"({"id":")" + id + R"(","password":)" + same + "}"),
            R"({"ok":true,"data":true})");

  EXPECT_EQ(call("accounts_remove", R"({"id":")" + id + R"("})"), R"({"ok":true,"data":true})");
  EXPECT_TRUE(accounts::list().empty());
  // After removal, reading the secret fails with `Code::Auth`.
  auto gone = rig::run_on_strand(secrets::get(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, error::Code::Auth);
  // An id no account has is no error.
  EXPECT_EQ(call("accounts_remove", R"({"id":"nobody"})"), R"({"ok":true,"data":true})");
}

}  // namespace
