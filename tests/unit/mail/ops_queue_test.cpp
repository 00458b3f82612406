// The queue of delayed operations with recording runners: undo within the delay, one run per operation (also
// when a flush and the delay meet), "opDone" and the "[ops] " line, hidden messages, and nothing left waiting
// once the program has begun to exit. The delays run on a clock the tests move by hand; one case keeps the
// real 5 seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include <asio/error.hpp>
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

// A clock that moves only when the test moves it. A wait on it ends once the clock has been moved to the
// wait's end, or ends with operation_aborted when its task is cancelled, as a steady timer's wait does.
class HandClock {
 public:
  net::Clock::time_point now() {
    std::lock_guard l(m_);
    return now_;
  }
  asio::awaitable<void> wait_until(net::Clock::time_point due) {
    net::Event woken;
    {
      std::lock_guard l(m_);
      if (due > now_)
        waiting_.push_back({due, woken});
      else
        woken.set();
    }
    if (!co_await woken.wait()) throw std::system_error(asio::error::operation_aborted);
  }
  // Moves the clock on and wakes, earliest end first, every wait that has come to its end.
  void advance(net::Duration d) {
    std::vector<Waiting> ended;
    {
      std::lock_guard l(m_);
      now_ += d;
      std::stable_sort(waiting_.begin(), waiting_.end(),
                       [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
      auto it =
          std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.due > now_; });
      ended.assign(waiting_.begin(), it);
      waiting_.erase(waiting_.begin(), it);
    }
    for (auto& w : ended) w.woken.set();
  }
  // Wakes every wait, so that no task is left waiting on this clock after a test.
  void wake_all() {
    std::vector<Waiting> all;
    {
      std::lock_guard l(m_);
      all.swap(waiting_);
    }
    for (auto& w : all) w.woken.set();
  }

 private:
  struct Waiting {
    net::Clock::time_point due;
    net::Event woken;
  };
  std::mutex m_;
  net::Clock::time_point now_{};
  std::vector<Waiting> waiting_;
};
HandClock CLOCK;

// What the runners and the sink saw.
struct Seen {
  std::mutex m;
  std::vector<std::string> sent;  // draft ids, in order
  std::vector<std::vector<model::MessageRef>> bulks;
  std::vector<std::string> events;   // JSON
  net::Clock::time_point last_send;  // on CLOCK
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
std::vector<std::string> sent_sorted() {
  auto sent = sent_now();
  std::sort(sent.begin(), sent.end());
  return sent;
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

asio::awaitable<error::Result<mail::Sent>> record_send(model::Draft d) {
  ++BEHAVIOUR.started;
  while (BEHAVIOUR.hold) co_await pause(5ms);
  co_await pause(BEHAVIOUR.work);
  std::lock_guard l(SEEN.m);
  SEEN.sent.push_back(d.id);
  SEEN.last_send = CLOCK.now();
  if (d.subject == "refuse") co_return error::MailError(error::Code::SmtpRejected, "550 mailbox unavailable");
  mail::Sent sent;
  if (d.subject == "unfiled") {
    sent.unfiled = error::MailError(error::Code::Unreachable, "connection lost");
    sent.kept = true;
  }
  if (d.subject == "copy refused") sent.unfiled = error::MailError(error::Code::TooLarge, "[TOOBIG] too big");
  co_return sent;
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
  h.now = [] { return CLOCK.now(); };
  h.wait_until = [](net::Clock::time_point due) { return CLOCK.wait_until(due); };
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
    CLOCK.wake_all();  // the delay tasks of operations that have run find nothing and end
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

// Whether "opDone" has come for the operation.
bool done(const std::string& op_id) {
  const std::string mark = "\"opId\":\"" + op_id + "\"";
  for (const auto& e : events_now())
    if (e.find(mark) != std::string::npos) return true;
  return false;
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

  CLOCK.advance(150ms);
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
  CLOCK.advance(100ms);
  auto u = ops::undo(p.op_id);
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->draft);
  EXPECT_EQ(u->draft->subject, "Grüße");
  EXPECT_TRUE(ops::idle());
  // A send scheduled after it ends after it: once that one is done, the undone one would have run too.
  const auto later = ops::schedule_send(draft("d2later"));
  CLOCK.advance(300ms);  // past both delays
  ASSERT_TRUE(eventually([&] { return done(later.op_id); }));
  EXPECT_EQ(sent_now(), std::vector<std::string>{"d2later"});
  EXPECT_EQ(events_now(), std::vector<std::string>{done_json(later.op_id, "send", true)});
  EXPECT_TRUE(std::filesystem::exists(drafts::file("d2")));  // the local draft stays
  EXPECT_FALSE(ops::undo(p.op_id));                          // twice: already done
}

TEST_F(OpsQueue, AFailedSendKeepsItsDraftAndSaysWhy) {
  ops::configure(fast(20ms));
  testing::internal::CaptureStderr();
  const auto p = ops::schedule_send(draft("d3", "refuse"));
  CLOCK.advance(20ms);
  ASSERT_TRUE(eventually([] { return !events_now().empty(); }));
  ASSERT_TRUE(eventually([] { return ops::idle(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ops] Send: SmtpRejected: 550 mailbox unavailable\n");
  EXPECT_EQ(events_now(), std::vector<std::string>{
                              done_json(p.op_id, "send", false, "smtpRejected", "550 mailbox unavailable")});
  EXPECT_TRUE(std::filesystem::exists(drafts::file("d3")));
}

// A message that went out while its copy could not be filed: a success that says so, the draft gone. The
// detail tells a copy kept for later from one that will never be in Sent.
TEST_F(OpsQueue, ASentMessageWhoseCopyIsNotFiledSucceedsAndSaysSo) {
  ops::configure(fast(20ms));
  struct Case {
    const char* draft;
    const char* subject;
    const char* detail;
  } cases[] = {{"d3b", "unfiled", "copy in Sent not filed: Unreachable: connection lost"},
               {"d3c", "copy refused", "copy not in Sent: TooLarge: [TOOBIG] too big"}};
  for (const auto& c : cases) {
    {
      std::lock_guard l(SEEN.m);
      SEEN.events.clear();
    }
    const auto p = ops::schedule_send(draft(c.draft, c.subject));
    CLOCK.advance(20ms);
    ASSERT_TRUE(eventually([] { return !events_now().empty(); }));
    EXPECT_EQ(events_now(), std::vector<std::string>{done_json(p.op_id, "send", true, nullptr, c.detail)});
    EXPECT_FALSE(std::filesystem::exists(drafts::file(c.draft)));
  }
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
  CLOCK.advance(50ms);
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
  CLOCK.advance(20ms);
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
  // A queued action scheduled after it is done: a flag action that had been queued would be done too.
  auto probe = net::block_on(ops::bulk(refs({3}), model::BulkAction::of(model::BulkAction::Kind::Delete)));
  ASSERT_TRUE(probe);
  CLOCK.advance(20ms);
  ASSERT_TRUE(eventually([&] { return done(probe->op_id); }));
  EXPECT_EQ(events_now(), std::vector<std::string>{done_json(probe->op_id, "bulk", true)});
}

TEST_F(OpsQueue, FlushRunsEachPendingOperationOnceAndWaitsForIt) {
  ops::configure(fast(300ms));
  // The sends go on only once both have begun, so the flush has to wait for them.
  BEHAVIOUR.hold = true;
  ops::schedule_send(draft("fa"));
  ops::schedule_send(draft("fb"));
  std::thread release([] {
    eventually([] { return BEHAVIOUR.started == 2; }, 10s);
    BEHAVIOUR.hold = false;
  });
  net::block_on(ops::flush());  // the clock stands still: the delay never ends on its own
  release.join();
  EXPECT_TRUE(ops::idle());
  EXPECT_EQ(sent_sorted(), (std::vector<std::string>{"fa", "fb"}));
  // The delay tasks wake and find nothing: a send scheduled after them, woken after them, is the last one.
  const auto probe = ops::schedule_send(draft("fc"));
  CLOCK.advance(300ms);
  ASSERT_TRUE(eventually([&] { return done(probe.op_id); }));
  EXPECT_EQ(sent_sorted(), (std::vector<std::string>{"fa", "fb", "fc"}));
  EXPECT_EQ(events_now().size(), 3u);
}

// Nothing the user saw accepted may be lost at exit: what is scheduled while the flush waits is run by that
// flush, and once the exit has begun an operation runs as soon as it is scheduled.
TEST_F(OpsQueue, NothingWaitsOnceTheExitHasBegun) {
  ops::configure(fast(10s));
  BEHAVIOUR.started = 0;
  BEHAVIOUR.hold = true;
  ops::schedule_send(draft("x1"));
  std::thread late([] {
    // x2 arrives while x1 is being sent, so the flush is still waiting for x1 (bounded: a flush that never
    // starts x1 must turn the test red, not hang it)
    eventually([] { return BEHAVIOUR.started != 0; }, 30s);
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

// The real undo window: nothing before 5 seconds, the send right at them.
TEST_F(OpsQueue, RealDelayIsFiveSeconds) {
  ops::configure(fast(ops::default_hooks().delay));
  const auto start = CLOCK.now();
  ops::schedule_send(draft("real"));
  // A send that ends 1 ms before it is done: the real one, had it ended earlier, would have been woken first.
  CLOCK.advance(1ms);
  ops::configure(fast(4998ms));
  const auto probe = ops::schedule_send(draft("probe"));
  CLOCK.advance(4998ms);
  ASSERT_TRUE(eventually([&] { return done(probe.op_id); }));
  EXPECT_EQ(sent_now(), std::vector<std::string>{"probe"});
  CLOCK.advance(1ms);
  ASSERT_TRUE(eventually([] { return sent_now().size() == 2; }));
  std::lock_guard l(SEEN.m);
  EXPECT_EQ(SEEN.last_send - start, 5000ms);
}
