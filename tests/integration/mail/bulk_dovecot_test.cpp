// Bulk actions through the operation queue against the configured server (QM_IMAP_*, any server) and the
// rig's reduced Dovecot (no MOVE, no UIDPLUS), on messages in a folder of the test's own: delete, archive,
// spam, move, seen and flagged reach the server; the moves wait for the delay and announce themselves with
// "opDone"; a move to a folder that does not exist fails with "noFolder" after the delay and the message
// stays. The special folders are shared with other tests: only this test's messages (by Message-ID) are
// counted there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "imap_behaviour.h"
#include "mail/bulk.h"
#include "mail/folders.h"
#include "mail/ops.h"
#include "mail/session.h"
#include "mail_session_support.h"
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

const std::filesystem::path& data_root() {
  return scratch::process_root("quenlor-bulk-test");
}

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
  const std::string password = server.pass;
  const std::string login = server.user;
  peers::TempMailbox box(server, "bulk");
  const std::string src = box.name();
  peers::ImapClient admin = peers::ImapClient::login(server, login, password);
  std::vector<std::uint32_t> uid(8);
  std::vector<std::string> ids(8);
  for (int i = 1; i <= 7; ++i) {
    const std::string m = peers::message("m" + std::to_string(i));
    ids[i] = peers::message_id_of(m);
    uid[i] = admin.append(src, m);
  }
  // How many of this test's messages are in the folder: selected again, since a SEARCH does not report other
  // sessions' expunges. One flagged \Deleted is on its way out (without UIDPLUS a deletion waits for an
  // expunge that spares other clients' messages): it does not count.
  auto mine = [&](const std::string& folder) {
    admin.select(folder);
    std::size_t n = 0;
    for (int i = 1; i <= 7; ++i)
      n += admin.search(folder, "UNDELETED HEADER Message-ID " + peers::ImapClient::quote(ids[i])).size();
    return n;
  };

  const model::Account a = mailtest::sole_account(server);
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
  auto ref = [&](int i) { return std::vector<model::MessageRef>{{a.id, src, uid[i]}}; };

  // The flag actions are done when the reply comes.
  auto seen = net::block_on(ops::bulk(ref(5), model::BulkAction::seen(true)));
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->op_id, "");
  auto flagged = net::block_on(ops::bulk(ref(6), model::BulkAction::flagged(true)));
  ASSERT_TRUE(flagged);
  // A server that writes a session's flag changes for the others only when it leaves the mailbox shows them
  // once the account's session has ended.
  if (!peers::flags_shown_at_once(server)) mailtest::run(mail::close(a.id));
  admin.select(src);
  EXPECT_EQ(admin.search(src, "SEEN"), std::vector<std::uint32_t>{uid[5]});
  EXPECT_EQ(admin.search(src, "FLAGGED"), std::vector<std::uint32_t>{uid[6]});

  // The moves wait for the delay, then run one by one on the account's session.
  const auto started = std::chrono::steady_clock::now();
  for (auto [i, action] :
       {std::pair{1, model::BulkAction::of(Kind::Delete)}, std::pair{2, model::BulkAction::of(Kind::Archive)},
        std::pair{3, model::BulkAction::of(Kind::Spam)}, std::pair{4, model::BulkAction::move(trash)},
        std::pair{7, model::BulkAction::move(server.mailbox_prefix + peers::unique_name("Nirgendwo"))}}) {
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
    EXPECT_EQ(std::count_if(
                  SEEN.events.begin(), SEEN.events.end(),
                  [](const std::string& e) { return e.find("\"kind\":\"bulk\",\"ok\":true}") != e.npos; }),
              4);
    // The missing target: "noFolder" from the server's TRYCREATE where the server sends the code first in the
    // text; one that puts it after the command's name ("NO UID COPY [TRYCREATE] failed") gets "unknown".
    EXPECT_EQ(std::count_if(SEEN.events.begin(), SEEN.events.end(),
                            [](const std::string& e) {
                              return e.find("\"ok\":false,\"error\":\"noFolder\",\"detail\":") != e.npos ||
                                     (e.find("\"ok\":false,\"error\":\"unknown\",\"detail\":") != e.npos &&
                                      e.find(" [TRYCREATE] ") != e.npos);
                            }),
              1);
  }
  admin.select(src);
  EXPECT_EQ(admin.search(src), (std::vector<std::uint32_t>{uid[5], uid[6], uid[7]}));
  EXPECT_EQ(mine(trash), 2u);
  EXPECT_EQ(mine(archive), 1u);
  EXPECT_EQ(mine(junk), 1u);

  // Deleting inside the trash deletes for good.
  std::vector<model::MessageRef> refs;
  for (int i = 1; i <= 7; ++i)
    for (auto u : admin.search(trash, "HEADER Message-ID " + peers::ImapClient::quote(ids[i])))
      refs.push_back({a.id, trash, u});
  ASSERT_TRUE(net::block_on(mail::apply_bulk(refs, model::BulkAction::of(Kind::Delete))));
  EXPECT_EQ(mine(trash), 0u);
  // What went to the shared archive and junk folders goes again.
  for (const std::string& folder : {archive, junk}) {
    std::string set;
    for (int i = 1; i <= 7; ++i)
      for (auto u : admin.search(folder, "HEADER Message-ID " + peers::ImapClient::quote(ids[i])))
        set += (set.empty() ? "" : ",") + std::to_string(u);
    if (!set.empty()) admin.expunge(folder, set);
  }

  net::block_on(mail::close(a.id));
  admin.logout();
}

}  // namespace

TEST(BulkDovecot, ConfiguredServer) {
  QM_PEER_OR_SKIP(server, peers::find_imap());
  run_profile(server);
}

TEST(BulkDovecot, ReducedProfile) {
  QM_PEER_OR_SKIP(server, peers::find_imap_reduced());
  run_profile(server);
}
