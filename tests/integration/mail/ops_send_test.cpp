// Queued sends against the SMTP peer with the real 5-second window: one send undone after about 2 seconds
// (never reaches the server, its draft comes back and stays on disk), one left alone (sent once, no sooner
// than 5 s after it was scheduled, its local draft removed, "opDone" ok).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mail/ops.h"
#include "records/json.h"
#include "smtp_rig.h"
#include "store/accounts.h"
#include "store/drafts.h"
#include "store/events.h"
#include "store/secrets.h"
#include "store/store.h"

using namespace std::chrono_literals;

namespace {

struct Seen {
  std::mutex m;
  std::vector<std::string> events;
};
Seen SEEN;

model::Draft draft(const std::string& account, const std::string& token) {
  model::Draft d;
  d.id = "d-" + token;
  d.account_id = account;
  d.to = {"Xaver <x@example.org>"};
  d.subject = token;
  d.html = "<p>hi</p>";
  return d;
}

}  // namespace

TEST(OpsSend, UndoneSendNeverLeavesAndTheOtherGoesOutAfterFiveSeconds) {
  if (!rig::have_smtp()) GTEST_SKIP() << "no SMTP peer: source the env file of tests/peers/start";
  std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-ops-send-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::filesystem::path root = tmpl;
  store::ROOT.set(root);
  events::init(
      [](model::MailEvent e) {
        std::lock_guard l(SEEN.m);
        SEEN.events.push_back(json::write(e));
      },
      {});
  secrets::use_backend({.get = [](const std::string&) -> error::Result<std::string> { return rig::pass(); },
                        .set = {},
                        .remove = {}});
  model::Account account;
  account.id = "ops-" + store::random_hex32();
  account.name = "Bob";
  account.email = rig::user();
  account.server = rig::servers(model::Security::Tls);
  ASSERT_TRUE(accounts::save({account}));

  const std::string undone_token = "undo-" + store::random_hex32();
  const std::string sent_token = "sent-" + store::random_hex32();
  const auto started = std::chrono::steady_clock::now();
  const auto undone = ops::schedule_send(draft(account.id, undone_token));
  const auto kept = ops::schedule_send(draft(account.id, sent_token));
  EXPECT_EQ(undone.delay_ms, 5000u);

  std::this_thread::sleep_for(2s);
  auto back = ops::undo(undone.op_id);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->draft);
  EXPECT_EQ(back->draft->subject, undone_token);

  std::this_thread::sleep_until(started + 4500ms);
  EXPECT_TRUE(rig::spooled(sent_token).empty());  // nothing before the window has passed
  auto out = rig::wait_spooled(sent_token);
  ASSERT_TRUE(out);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  // The kept send's opDone comes once its copy is filed; by then the undone send's delay is long over.
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    std::lock_guard l(SEEN.m);
    if (!SEEN.events.empty()) break;
  }
  {
    std::lock_guard l(SEEN.m);
    EXPECT_EQ(SEEN.events, std::vector<std::string>{"{\"type\":\"opDone\",\"opId\":\"" + kept.op_id +
                                                    "\",\"kind\":\"send\",\"ok\":true}"});
  }
  EXPECT_EQ(rig::spooled(sent_token).size(), 1u);
  EXPECT_TRUE(rig::spooled(undone_token).empty());
  EXPECT_FALSE(std::filesystem::exists(drafts::file("d-" + sent_token)));
  EXPECT_TRUE(std::filesystem::exists(drafts::file("d-" + undone_token)));

  net::block_on(ops::flush());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
