// Bulk actions through the operation queue against Dovecot, on both capability profiles (MOVE and UIDPLUS, or
// neither), with a user of its own: delete, archive, spam, move, seen and flagged reach the server; the moves
// wait for the delay and announce themselves with "opDone"; a move to a folder that does not exist fails with
// "noFolder" after the delay and the message stays.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12, coroutines

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mail/mail.h"
#include "mail/ops.h"
#include "peers.h"
#include "records/json.h"
#include "scratch.h"
#include "store/accounts.h"
#include "store/events.h"
#include "store/secrets.h"
#include "store/store.h"

using namespace std::chrono_literals;
using Kind = model::BulkAction::Kind;

namespace {

struct Seen {
  std::mutex m;
  std::vector<std::string> events;
};
Seen SEEN;

const std::filesystem::path& data_root() { return scratch::process_root("quenlor-bulk-test"); }

std::size_t events_count() {
  std::lock_guard l(SEEN.m);
  return SEEN.events.size();
}

void run_profile(const peers::ImapServer& server) {
  (void)data_root();
  static std::once_flag once;
  std::call_once(once, [] {
    events::init(
        [](model::MailEvent e) {
          std::lock_guard l(SEEN.m);
          SEEN.events.push_back(json::write(e));
        },
        {});
  });
  {
    std::lock_guard l(SEEN.m);
    SEEN.events.clear();
  }
  const std::string password = "pw-" + peers::unique_name("b");
  const std::string login = peers::add_rig_user(peers::unique_name("bulk"), password);
  peers::ImapClient admin = peers::ImapClient::login(server, login, password);
  std::vector<std::uint32_t> uid(8);
  for (int i = 1; i <= 7; ++i) uid[i] = admin.append("INBOX", peers::message("m" + std::to_string(i)));

  model::Account a;
  a.id = peers::unique_name("acct");
  a.name = a.id;
  a.email = login;
  a.server.imap_host = server.host;
  a.server.imap_port = server.tls_port;
  a.server.imap_security = model::Security::Tls;
  ASSERT_TRUE(accounts::save({a}));
  secrets::use_backend(
      {.get = [password](const std::string&) -> error::Result<std::string> { return password; }, .set = {}, .remove = {}});
  ops::Hooks h = ops::default_hooks();
  h.delay = 300ms;
  ops::configure(h);

  auto role = [&](model::SpecialUse use) {
    auto f = net::block_on(mail::special_folder(a.id, use));
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : std::string();
  };
  const std::string trash = role(model::SpecialUse::Trash);
  const std::string archive = role(model::SpecialUse::Archive);
  const std::string junk = role(model::SpecialUse::Junk);
  auto ref = [&](int i) { return std::vector<model::MessageRef>{{a.id, "INBOX", uid[i]}}; };

  // The flag actions are done when the reply comes.
  auto seen = net::block_on(ops::bulk(ref(5), model::BulkAction::seen(true)));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->op_id, "");
  auto flagged = net::block_on(ops::bulk(ref(6), model::BulkAction::flagged(true)));
  ASSERT_TRUE(flagged);
  admin.select("INBOX");
  EXPECT_EQ(admin.search("INBOX", "SEEN"), std::vector<std::uint32_t>{uid[5]});
  EXPECT_EQ(admin.search("INBOX", "FLAGGED"), std::vector<std::uint32_t>{uid[6]});

  // The moves wait for the delay, then run one by one on the account's session.
  const auto started = std::chrono::steady_clock::now();
  for (auto [i, action] : {std::pair{1, model::BulkAction::of(Kind::Delete)},
                           std::pair{2, model::BulkAction::of(Kind::Archive)},
                           std::pair{3, model::BulkAction::of(Kind::Spam)}, std::pair{4, model::BulkAction::move(trash)},
                           std::pair{7, model::BulkAction::move("Nirgendwo")}}) {
    auto p = net::block_on(ops::bulk(ref(i), action));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->delay_ms, 5000u);
  }
  EXPECT_EQ(events_count(), 0u);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && events_count() < 5; ++i) std::this_thread::sleep_for(10ms);
    return events_count() == 5;
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  {
    std::lock_guard l(SEEN.m);
    EXPECT_EQ(std::count_if(SEEN.events.begin(), SEEN.events.end(),
                            [](const std::string& e) { return e.find("\"kind\":\"bulk\",\"ok\":true}") != e.npos; }),
              4);
    EXPECT_EQ(std::count_if(SEEN.events.begin(), SEEN.events.end(),
                            [](const std::string& e) {
                              return e.find("\"ok\":false,\"error\":\"noFolder\"}") != e.npos;
                            }),
              1);
  }
  admin.select("INBOX");
  EXPECT_EQ(admin.search("INBOX"), (std::vector<std::uint32_t>{uid[5], uid[6], uid[7]}));
  admin.select(trash);
  EXPECT_EQ(admin.search(trash).size(), 2u);
  admin.select(archive);
  EXPECT_EQ(admin.search(archive).size(), 1u);
  admin.select(junk);
  EXPECT_EQ(admin.search(junk).size(), 1u);

  // Deleting inside the trash deletes for good.
  admin.select(trash);
  auto in_trash = admin.search(trash);
  std::vector<model::MessageRef> refs;
  for (auto u : in_trash) refs.push_back({a.id, trash, u});
  ASSERT_TRUE(net::block_on(mail::apply_bulk(refs, model::BulkAction::of(Kind::Delete))));
  admin.select(trash);
  EXPECT_TRUE(admin.search(trash).empty());

  net::block_on(mail::close(a.id));
  admin.logout();
}

}  // namespace

TEST(BulkDovecot, FullProfile) {
  QM_PEER_OR_SKIP(server, peers::find_rig_imap());
  run_profile(server);
}

TEST(BulkDovecot, ReducedProfile) {
  QM_PEER_OR_SKIP(server, peers::find_imap_reduced());
  run_profile(server);
}
