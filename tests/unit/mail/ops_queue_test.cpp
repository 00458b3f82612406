// The queue of delayed operations with recording runners: undo within the delay, one run per operation (also
// when a flush and the delay meet), "opDone" and the "[ops] " line, hidden messages, and nothing left waiting
// once the program has begun to exit. Delays are shortened; one case keeps the real 5 seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "mail/ops.h"
#include "records/json.h"
#include "store/drafts.h"
#include "store/events.h"
#include "store_scratch.h"

using namespace std::chrono_literals;

namespace {

// What the runners and the sink saw.
struct Seen {
  std::mutex m;
  std::vector<std::string> sent;  // draft ids, in order
  std::vector<std::vector<model::MessageRef>> bulks;
  std::vector<std::string> events;  // JSON
  std::chrono::steady_clock::time_point last_send;
};
Seen SEEN;

std::vector<std::string> events_now() {
  std::lock_guard l(SEEN.m);
  return SEEN.events;
}
std::vector<std::string> sent_now() {
  std::lock_guard l(SEEN.m);
  return SEEN.sent;
}

// The failure the runners give for a draft whose subject says "refuse", and how long a run takes.
struct Behaviour {
  net::Duration work = 0ms;
  std::atomic<int> started{0};    // sends begun
  std::atomic<bool> hold{false};  // while set, a begun send waits
};
Behaviour BEHAVIOUR;

asio::awaitable<void> pause(net::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<error::Result<void>> record_send(model::Draft d) {
  ++BEHAVIOUR.started;
  while (BEHAVIOUR.hold) co_await pause(5ms);
  co_await pause(BEHAVIOUR.work);
  std::lock_guard l(SEEN.m);
  SEEN.sent.push_back(d.id);
  SEEN.last_send = std::chrono::steady_clock::now();
  if (d.subject == "refuse") co_return error::MailError(error::Code::SmtpRejected, "550 mailbox unavailable");
  co_return error::Result<void>{};
}

asio::awaitable<error::Result<void>> record_bulk(std::vector<model::MessageRef> refs, model::BulkAction a) {
  co_await pause(BEHAVIOUR.work);
  std::lock_guard l(SEEN.m);
  SEEN.bulks.push_back(refs);
  if (a.kind == model::BulkAction::Kind::Archive)
    co_return error::MailError(error::Code::NoFolder, "Archive");
  co_return error::Result<void>{};
}

ops::Hooks fast(net::Duration delay) {
  ops::Hooks h = ops::default_hooks();
  h.send = &record_send;
  h.bulk = &record_bulk;
  h.delay = delay;
  h.poll = 10ms;
  return h;
}

model::Draft draft(std::string id, std::string subject = "hi") {
  model::Draft d;
  d.id = std::move(id);
  d.account_id = "acc";
  d.to = {"bob@example.org"};
  d.subject = std::move(subject);
  return d;
}

model::MessageSummary line(std::uint32_t uid) {
  model::MessageSummary s;
  s.account_id = "acc";
  s.folder = "INBOX";
  s.uid = uid;
  return s;
}
model::MessagePage inbox(std::uint32_t n) {
  model::MessagePage p;
  p.folder = "INBOX";
  p.total = n;
  for (std::uint32_t uid = n; uid >= 1; --uid) p.messages.push_back(line(uid));
  return p;
}
std::vector<model::MessageRef> refs(std::initializer_list<std::uint32_t> uids) {
  std::vector<model::MessageRef> out;
  for (auto u : uids) out.push_back({"acc", "INBOX", u});
  return out;
}

template <class Pred>
bool eventually(Pred p, net::Duration limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

class OpsQueue : public scratch::Root {
 protected:
  void SetUp() override {
    scratch::Root::SetUp();
    static std::once_flag sink;
    std::call_once(sink, [] {
      events::init(
          [](model::MailEvent e) {
            std::lock_guard l(SEEN.m);
            SEEN.events.push_back(json::write(e));
          },
          {});
    });
    ops::with_state([](ops::State& s) { s = ops::State{}; });
    ops::RUNNING = 0;
    ops::CLOSING = false;
    BEHAVIOUR.work = 0ms;
    BEHAVIOUR.started = 0;
    BEHAVIOUR.hold = false;
    std::lock_guard l(SEEN.m);
    SEEN.sent.clear();
    SEEN.bulks.clear();
    SEEN.events.clear();
  }
  void TearDown() override {
    net::block_on(ops::flush());
    ops::configure(ops::default_hooks());
  }
};

std::string done_json(const std::string& id, const char* kind, bool ok, const char* code = nullptr,
                      const char* detail = nullptr) {
  std::string s = "{\"type\":\"opDone\",\"opId\":\"" + id + "\",\"kind\":\"" + kind +
                  "\",\"ok\":" + (ok ? "true" : "false");
  if (code) s += std::string(",\"error\":\"") + code + "\"";
  if (detail) s += std::string(",\"detail\":\"") + detail + "\"";
  return s + "}";
}

}  // namespace

TEST_F(OpsQueue, SendRunsOnceAfterTheDelayAndAnnouncesIt) {
  ops::configure(fast(150ms));
  const auto p = ops::schedule_send(draft("d1"));
  EXPECT_EQ(p.delay_ms, 5000u);
  EXPECT_TRUE(std::regex_match(
      p.op_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << p.op_id;
  EXPECT_TRUE(std::filesystem::exists(drafts::file("d1")));  // saved before it waits
  EXPECT_TRUE(sent_now().empty());
  EXPECT_FALSE(ops::idle());

  ASSERT_TRUE(eventually([] { return !events_now().empty(); }));
  EXPECT_EQ(sent_now(), std::vector<std::string>{"d1"});
  EXPECT_EQ(events_now(), std::vector<std::string>{done_json(p.op_id, "send", true)});
  EXPECT_FALSE(std::filesystem::exists(drafts::file("d1")));  // sent: the local draft goes
  EXPECT_TRUE(eventually([] { return ops::idle(); }));

  // Too late to undo, as is an id that was never issued.
  for (const auto& id : {p.op_id, std::string("nope")}) {
    auto u = ops::undo(id);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), error::MailError(error::Code::Unknown, "already done"));
  }
}

TEST_F(OpsQueue, UndoWithinTheDelayGivesTheDraftBackAndNothingRuns) {
  ops::configure(fast(300ms));
  const auto p = ops::schedule_send(draft("d2", "Grüße"));
  std::this_thread::sleep_for(100ms);
  auto u = ops::undo(p.op_id);
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->draft);
  EXPECT_EQ(u->draft->subject, "Grüße");
  EXPECT_TRUE(ops::idle());
  std::this_thread::sleep_for(500ms);  // past the delay
  EXPECT_TRUE(sent_now().empty());
  EXPECT_TRUE(events_now().empty());
  EXPECT_TRUE(std::filesystem::exists(drafts::file("d2")));  // the local draft stays
  EXPECT_FALSE(ops::undo(p.op_id));                          // twice: already done
}

TEST_F(OpsQueue, AFailedSendKeepsItsDraftAndSaysWhy) {
  ops::configure(fast(20ms));
  testing::internal::CaptureStderr();
  const auto p = ops::schedule_send(draft("d3", "refuse"));
  ASSERT_TRUE(eventually([] { return !events_now().empty(); }));
  ASSERT_TRUE(eventually([] { return ops::idle(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ops] Send: SmtpRejected: 550 mailbox unavailable\n");
  EXPECT_EQ(events_now(), std::vector<std::string>{
                              done_json(p.op_id, "send", false, "smtpRejected", "550 mailbox unavailable")});
  EXPECT_TRUE(std::filesystem::exists(drafts::file("d3")));
}

TEST_F(OpsQueue, BulkMessagesAreHiddenUntilRunOrUndone) {
  ops::configure(fast(400ms));
  auto first =
      net::block_on(ops::bulk(refs({2, 3, 5}), model::BulkAction::of(model::BulkAction::Kind::Delete)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delay_ms, 5000u);
  auto page = ops::hide_leaving(inbox(6));
  EXPECT_EQ(page.total, 3u);
  EXPECT_EQ(page.messages.size(), 3u);

  // Undo: they are back, and {} is the reply's data.
  auto u = ops::undo(first->op_id);
  ASSERT_TRUE(u);
  EXPECT_EQ(error::Reply::of(std::move(u)).write(), "{\"ok\":true,\"data\":{}}");
  EXPECT_EQ(ops::hide_leaving(inbox(6)).total, 6u);

  // Two operations naming message 4: the first to end shows it again although the second still waits.
  ops::configure(fast(50ms));
  auto a = net::block_on(ops::bulk(refs({4}), model::BulkAction::move("Other")));
  ops::configure(fast(2s));
  auto b = net::block_on(ops::bulk(refs({4, 6}), model::BulkAction::of(model::BulkAction::Kind::Spam)));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([] { return events_now().size() == 1; }));
  EXPECT_EQ(events_now()[0], done_json(a->op_id, "bulk", true));
  EXPECT_EQ(ops::hide_leaving(inbox(6)).total, 5u);  // only 6 still hidden
  EXPECT_TRUE(ops::undo(b->op_id));
}

TEST_F(OpsQueue, FailedBulkActionShowsItsMessagesAgain) {
  ops::configure(fast(20ms));
  testing::internal::CaptureStderr();
  auto p = net::block_on(ops::bulk(refs({1}), model::BulkAction::of(model::BulkAction::Kind::Archive)));
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([] { return ops::idle() && !events_now().empty(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ops] Bulk: NoFolder: Archive\n");
  EXPECT_EQ(events_now(),
            std::vector<std::string>{done_json(p->op_id, "bulk", false, "noFolder", "Archive")});
  EXPECT_EQ(ops::hide_leaving(inbox(2)).total, 2u);
}

TEST_F(OpsQueue, FlagActionsApplyAtOnceWithoutQueueOrEvent) {
  ops::configure(fast(20ms));
  auto p = net::block_on(ops::bulk(refs({1, 2}), model::BulkAction::seen(true)));
  ASSERT_TRUE(p);
  EXPECT_EQ(json::write(*p), "{\"opId\":\"\",\"delayMs\":0}");
  {
    std::lock_guard l(SEEN.m);
    EXPECT_EQ(SEEN.bulks.size(), 1u);  // before the reply
  }
  EXPECT_TRUE(ops::idle());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events_now().empty());
}

TEST_F(OpsQueue, FlushRunsEachPendingOperationOnceAndWaitsForIt) {
  ops::configure(fast(300ms));
  BEHAVIOUR.work = 100ms;
  const auto a = ops::schedule_send(draft("fa"));
  const auto b = ops::schedule_send(draft("fb"));
  const auto started = std::chrono::steady_clock::now();
  net::block_on(ops::flush());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 280ms);  // did not wait for the delay
  EXPECT_TRUE(ops::idle());
  auto sent = sent_now();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"fa", "fb"}));
  std::this_thread::sleep_for(500ms);  // the delay tasks wake and find nothing
  EXPECT_EQ(sent_now().size(), 2u);
  EXPECT_EQ(events_now().size(), 2u);
  (void)a;
  (void)b;
}

// Nothing the user saw accepted may be lost at exit: what is scheduled while the flush waits is run by that
// flush, and once the exit has begun an operation runs as soon as it is scheduled.
TEST_F(OpsQueue, NothingWaitsOnceTheExitHasBegun) {
  ops::configure(fast(10s));
  BEHAVIOUR.started = 0;
  BEHAVIOUR.hold = true;
  ops::schedule_send(draft("x1"));
  std::thread late([] {
    // x2 arrives while x1 is being sent, so the flush is still waiting for x1
    while (BEHAVIOUR.started == 0) std::this_thread::sleep_for(1ms);
    ops::schedule_send(draft("x2"));
    BEHAVIOUR.hold = false;
  });
  net::block_on(ops::close());
  late.join();
  EXPECT_TRUE(ops::idle());
  EXPECT_EQ(sent_now().size(), 2u);

  const auto p = ops::schedule_send(draft("x3"));  // after the flush, before the process ends
  EXPECT_EQ(p.delay_ms, 0u);
  ASSERT_TRUE(eventually([] { return sent_now().size() == 3; }));
  EXPECT_FALSE(ops::undo(p.op_id));
}

// The real undo window: nothing before 5 seconds, the send right after.
TEST_F(OpsQueue, RealDelayIsFiveSeconds) {
  ops::Hooks h = fast(ops::default_hooks().delay);
  ops::configure(h);
  const auto start = std::chrono::steady_clock::now();
  ops::schedule_send(draft("real"));
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(sent_now().empty());
  ASSERT_TRUE(eventually([] { return sent_now().size() == 1; }, 3s));
  std::lock_guard l(SEEN.m);
  EXPECT_GE(SEEN.last_send - start, 5000ms);
  EXPECT_LT(SEEN.last_send - start, 6000ms);
}
