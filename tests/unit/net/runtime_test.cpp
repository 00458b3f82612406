// The runtime primitives: deadlines, the async mutex, cancellable tasks, the blocking pool, connect.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "dead_paths.h"
#include "fake_imap.h"
#include "net/mutex.h"
#include "net/reach.h"
#include "net/runtime.h"
#include "net/stream.h"
#include "net/timeout.h"

using namespace std::chrono_literals;
using error::Code;

namespace {

// Lets every handler queued before it run first (the test io_context runs them on one thread, in order).
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Sleeps, then succeeds; records whether the sleep was cut short by cancellation.
asio::awaitable<error::Result<int>> slow(net::Duration d, std::atomic<bool>* aborted) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    *aborted = true;
    co_return error::MailError(Code::Unreachable, "aborted");
  }
  co_return 7;
}

asio::awaitable<error::Result<int>> fails_at_once() {
  co_return error::MailError(Code::Unreachable, "refused");
}

asio::awaitable<error::Result<int>> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

}  // namespace

TEST(NetTimeout, FailureWinsAtOnceSuccessWinsTimerCancelsTheRest) {
  std::atomic<bool> aborted = false;
  auto t0 = std::chrono::steady_clock::now();
  // A failure is reported as itself, without waiting for the timer.
  auto r = fake::run(net::with_timeout(10s, fails_at_once()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), error::MailError(Code::Unreachable, "refused"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  auto ok = fake::run(net::with_timeout(10s, slow(1ms, &aborted)));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);

  // The timer fires: code timeout without detail, and the operation was cancelled (it has unwound).
  auto late = fake::run(net::with_timeout(30ms, slow(1h, &aborted)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), error::MailError(Code::Timeout));
  EXPECT_TRUE(aborted);

  auto thrown = fake::run(net::with_timeout(10s, throws()));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().code, Code::Unknown);
}

TEST(NetTimeout, NestedDeadlinesCancelTheInnerOperation) {
  std::atomic<bool> aborted = false;
  auto inner = [](std::atomic<bool>* a) -> asio::awaitable<error::Result<int>> {
    co_return co_await net::with_timeout(1h, slow(1h, a));
  };
  auto r = fake::run(net::with_timeout(30ms, inner(&aborted)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::Timeout);
  EXPECT_TRUE(aborted);
}

struct Tally {
  std::atomic<int> wrong = 0;
  std::atomic<int> timed_out = 0;
  std::atomic<int> won = 0;
  std::atomic<int> uncancelled_seen = 0;  // uncancelled tasks that reached their outcome
};

// One task's race whose operation and deadline end at about the same moment: a time-out or the progress rule
// (nothing counted, so the watchdog gives up after one window). A task that was not cancelled must see the
// operation's value or a time-out, nothing else.
asio::awaitable<void> close_race(int i, bool cancelled, Tally* tally) {
  std::atomic<bool> ignored = false;
  // The progress watchdog looks at most once a millisecond, so its race is decided about 1 ms in: its
  // operations end around then.
  const auto op = std::chrono::microseconds((i % 2 == 0 ? 100 : 850) + i * 37 % 300);
  const auto limit = std::chrono::microseconds(150 + i % 5 * 50);
  std::optional<error::Result<int>> r;
  struct Seen {
    bool counts;
    Tally* tally;
    ~Seen() {
      if (counts) ++tally->uncancelled_seen;
    }
  };
  if (i % 2 == 0) {
    r.emplace(co_await net::with_timeout(limit, slow(op, &ignored)));
  } else {
    auto none = [] { return std::uint64_t{0}; };
    net::Progress rule;
    rule.window = limit;
    rule.min_bytes = 1;
    r.emplace(co_await net::with_progress(rule, none, slow(op, &ignored)));
  }
  Seen seen{!cancelled, tally};
  if (r->ok() && **r == 7)
    ++tally->won;
  else if (!r->ok() && r->error() == error::MailError(Code::Timeout))
    ++tally->timed_out;
  else if (!cancelled)
    ++tally->wrong;
}

TEST(NetTimeout, RacesOnTheTasksStrandOfAMultiThreadedPool) {
  // Also run under ThreadSanitizer: 400 tasks on a pool of four threads, each racing an operation against a
  // deadline that ends at about the same moment, and every fourth task cancelled from this thread while it
  // runs (Task::cancel posts the cancellation to the task's strand, where the race and its branches run).
  asio::thread_pool pool(4);
  constexpr int kRounds = 400;
  Tally tally;
  std::vector<net::Task> tasks;
  for (int i = 0; i < kRounds; ++i)
    tasks.push_back(net::spawn(pool.get_executor(), close_race(i, i % 4 == 3, &tally)));
  for (int i = 3; i < kRounds; i += 4) tasks[i].cancel();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& t : tasks)
    while (!t.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  for (auto& t : tasks) ASSERT_TRUE(t.finished());
  EXPECT_EQ(tally.wrong, 0);
  // Which end wins each race is up to the machine's timing; every uncancelled task came back from its race
  // (a task that finished without resuming would be missing here).
  EXPECT_EQ(tally.uncancelled_seen, kRounds - kRounds / 4);
  pool.join();
}

// Waits an hour under an hour's deadline; `started` is set once the operation is waiting.
asio::awaitable<void> waits_an_hour(std::atomic<bool>* started, std::atomic<bool>* aborted,
                                    std::atomic<int>* code) {
  auto op = [](std::atomic<bool>* s, std::atomic<bool>* a) -> asio::awaitable<error::Result<int>> {
    *s = true;
    co_return co_await slow(1h, a);
  };
  auto r = co_await net::with_timeout(1h, op(started, aborted));
  *code = r.ok() ? -1 : static_cast<int>(r.error().code);
}

TEST(NetTimeout, ACancelledTaskEndsItsRaceAtOnceAndTheOperationUnwinds) {
  asio::thread_pool pool(4);
  std::atomic<bool> started = false, aborted = false;
  std::atomic<int> code = -2;
  auto task = net::spawn(pool.get_executor(), waits_an_hour(&started, &aborted, &code));
  const auto t0 = std::chrono::steady_clock::now();
  while (!started && std::chrono::steady_clock::now() < t0 + 60s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  task.cancel();
  EXPECT_TRUE(net::block_on(task.join()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(aborted);
  // The operation's own answer to the cancellation wins the race, not a time-out.
  EXPECT_EQ(code, static_cast<int>(Code::Unreachable));
  pool.join();
}

TEST(NetMutex, CancelledWaiterLeavesTheQueueAndGuardsReleaseOnEveryWayOut) {
  auto body = []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    net::AsyncMutex m;
    auto held = co_await m.lock();
    EXPECT_TRUE(held);
    EXPECT_FALSE(m.try_lock());

    // A waiter that gives up after 20 ms gets an empty guard and leaves the queue.
    auto waiter = [](net::AsyncMutex& mu) -> asio::awaitable<error::Result<int>> {
      auto g = co_await mu.lock();
      co_return g ? 1 : 0;
    };
    auto r = co_await net::with_timeout(20ms, waiter(m));
    EXPECT_EQ(r.error().code, Code::Timeout);

    // A second waiter queues; releasing hands the mutex to it, not to the cancelled one.
    std::atomic<int> got = 0;
    bool queued = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          queued = true;  // and in the same step it asks for the mutex
          auto g = co_await m.lock();
          if (g) got = 1;
          // An exception leaves through the guard's destructor.
          throw std::runtime_error("leave");
        },
        [](std::exception_ptr) {});
    while (!queued) co_await yield();
    // A wait answered at once, asked after the waiter's and answered the same way: had the waiter been given
    // the mutex, it would have it by the time this one is back.
    net::Event answered;
    answered.set();
    co_await answered.wait();
    EXPECT_EQ(got, 0);
    held.release();
    for (int i = 0; i < 100 && got == 0; ++i) co_await yield();
    EXPECT_EQ(got, 1);
    // Released by the throwing task: free again.
    auto again = m.try_lock();
    co_return static_cast<bool>(again);
  };
  EXPECT_TRUE(fake::run(body()));
}

struct Shared {
  net::AsyncMutex m;
  long counter = 0;  // only touched under m
  std::atomic<int> inside = 0;
  std::atomic<int> overlap = 0;
  std::atomic<int> cancelled = 0;
  std::atomic<long> increments = 0;
};

asio::awaitable<error::Result<int>> count_once(Shared* s) {
  auto g = co_await s->m.lock();
  if (!g) co_return error::MailError(Code::Unknown);
  if (s->inside.fetch_add(1) != 0) ++s->overlap;
  ++s->counter;
  ++s->increments;
  s->inside.fetch_sub(1);
  co_return 1;
}

asio::awaitable<void> stress_task(Shared* s, int t, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if ((i + t) % 7 == 0) {
      // A wait with a very short deadline: often cancelled while queued.
      auto r = co_await net::with_timeout(std::chrono::microseconds(50), count_once(s));
      if (!r) ++s->cancelled;
    } else {
      auto r = co_await count_once(s);
      (void)r;
    }
  }
}

TEST(NetMutex, StressManyThreadsWithCancelledWaiters) {
  // Also run under ThreadSanitizer: `counter` is only touched inside the mutex.
  asio::thread_pool pool(4);
  Shared s;
  constexpr int kTasks = 16, kRounds = 300;
  std::vector<net::Task> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.push_back(net::spawn(pool.get_executor(), stress_task(&s, t, kRounds)));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& t : tasks)
    while (!t.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  for (auto& t : tasks) ASSERT_TRUE(t.finished());
  EXPECT_EQ(s.overlap, 0);
  EXPECT_TRUE(s.m.try_lock());  // nobody holds it, no hand-over was lost
  EXPECT_EQ(s.counter, s.increments.load());
  // Every round either counted or gave up waiting; a wait cut off after taking the mutex still counted.
  EXPECT_GE(s.counter + s.cancelled, long{kTasks} * kRounds);
  EXPECT_GT(s.counter, long{kTasks} * kRounds * 5 / 7);
  pool.join();
}

TEST(NetTask, CancelStopsAWaitingTaskAndJoinWaits) {
  std::atomic<bool> aborted = false;
  auto task = net::spawn([](std::atomic<bool>* a) -> asio::awaitable<void> {
    auto r = co_await slow(1h, a);
    (void)r;
  }(&aborted));
  EXPECT_FALSE(task.finished());
  task.cancel();
  auto joined = net::block_on(task.join());
  EXPECT_TRUE(joined);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(aborted);
  task.cancel();  // after the end: nothing happens
}

TEST(NetBlocking, RunsOffTheCallersThreadAndResumesWithTheResultOrTheException) {
  auto body = []() -> asio::awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    const auto ran_on = co_await net::blocking([] { return std::this_thread::get_id(); });
    bool ok = ran_on != caller && std::this_thread::get_id() == caller;
    std::thread::id void_ran_on;
    co_await net::blocking([&void_ran_on] { void_ran_on = std::this_thread::get_id(); });
    ok = ok && void_ran_on != caller && std::this_thread::get_id() == caller;
    try {
      co_await net::blocking([]() -> int { throw std::runtime_error("from the pool"); });
      ok = false;
    } catch (const std::runtime_error& e) {
      ok = ok && std::string(e.what()) == "from the pool" && std::this_thread::get_id() == caller;
    }
    co_return ok;
  };
  EXPECT_TRUE(fake::run(body()));
}

TEST(NetConnect, TrimsTheHostAndReportsARefusalAsUnreachable) {
  std::uint16_t port = 0;
  {
    fake::Server srv([](fake::Peer& p) { p.send("hello\r\n"); });
    port = srv.port();
    auto go = [](std::uint16_t p) -> asio::awaitable<bool> {
      auto sock = co_await net::connect("  127.0.0.1 \t", p);
      EXPECT_TRUE(sock.ok()) << sock.error().text();
      if (!sock) co_return false;
      std::error_code ec;
      asio::ip::tcp::no_delay nd;
      sock->get_option(nd, ec);
      // A silently dead path is left to the kernel to find: keepalive probes, and unacknowledged data ends
      // the connection after 20 s.
      asio::socket_base::keep_alive ka;
      sock->get_option(ka, ec);
      unsigned int user_timeout = 0;
      socklen_t len = sizeof user_timeout;
      ::getsockopt(sock->native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len);
      EXPECT_TRUE(ka.value());
      EXPECT_EQ(user_timeout, 20000u);
      co_return nd.value();
    };
    EXPECT_TRUE(fake::run(go(srv.port())));
  }
  // The port nobody listens on any more: refused at once, well within the deadline.
  auto refused = [](std::uint16_t p) -> asio::awaitable<error::MailError> {
    auto r = co_await net::with_timeout(10s, net::connect("127.0.0.1", p));
    co_return r ? error::MailError() : r.error();
  };
  auto err = fake::run(refused(port));
  EXPECT_EQ(err.code, Code::Unreachable);
  EXPECT_TRUE(err.detail.has_value());
}

TEST(NetConnect, TriesEveryAddressInTurn) {
  std::uint16_t closed_port = 0;
  {
    fake::Server gone([](fake::Peer&) {}, "", 0);
    closed_port = gone.port();
  }
  fake::Server srv([](fake::Peer& p) { p.send("hi\r\n"); }, "", 2);
  const paths::SynDrop dead;
  auto loop = asio::ip::make_address("127.0.0.1");
  auto go = [](std::vector<asio::ip::tcp::endpoint> eps,
               net::Duration limit = 10s) -> asio::awaitable<error::MailError> {
    auto r = co_await net::with_timeout(limit, net::connect_any(std::move(eps)));
    co_return r ? error::MailError(Code::Auth, "connected") : r.error();
  };
  const error::MailError connected(Code::Auth, "connected");
  struct Case {
    const char* what;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::optional<Code> failure;  // none: connected
  };
  const Case cases[] = {
      {"the first refuses, the second answers", {{loop, closed_port}, {loop, srv.port()}}, std::nullopt},
      // The second is started beside the first after a short wait, well within the caller's limit.
      {"the first drops the SYN, the second answers",
       {{loop, dead.port()}, {loop, srv.port()}},
       std::nullopt},
      {"all refuse: the last error", {{loop, closed_port}, {loop, closed_port}}, Code::Unreachable},
      {"all drop: the caller's limit ends it", {{loop, dead.port()}, {loop, dead.port()}}, Code::Timeout},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto got = fake::run(go(c.endpoints, c.failure == Code::Timeout ? 1s : 10s));
    if (c.failure) {
      EXPECT_EQ(got.code, *c.failure) << c.what << ": " << got.text();
    } else {
      EXPECT_EQ(got, connected) << c.what;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    }
  }
  EXPECT_EQ(fake::run(go({})), error::MailError(Code::Unreachable, "could not resolve to any address"));
}

// A host given as an address literal in brackets is that address; a name may be answered by fixed addresses
// (the second answering when the first drops the SYN).
TEST(NetConnect, BracketedAddressesAndANameWithSeveralAddresses) {
  for (const auto& [given, host] :
       std::vector<std::pair<std::string, std::string>>{{" [::1] ", "::1"},
                                                        {"[127.0.0.1]", "127.0.0.1"},
                                                        {"::1", "::1"},
                                                        {"[mail.example.org]", "[mail.example.org]"}})
    EXPECT_EQ(net::server_host(given), host) << given;

  asio::io_context io;
  asio::ip::tcp::acceptor v6(io, {asio::ip::make_address("::1"), 0});
  auto reach = [](std::string host, std::uint16_t port) -> asio::awaitable<error::MailError> {
    auto r = co_await net::with_timeout(10s, net::connect(std::move(host), port));
    co_return r ? error::MailError(Code::Auth, "connected") : r.error();
  };
  EXPECT_EQ(fake::run(reach("[::1]", v6.local_endpoint().port())), error::MailError(Code::Auth, "connected"));

  fake::Server srv([](fake::Peer& p) { p.send("hi\r\n"); });
  const paths::SynDrop dead("127.0.0.2", srv.port());
  net::fixed_addresses("two.example",
                       {asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fake::run(reach("two.example", srv.port())), error::MailError(Code::Auth, "connected"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  net::fixed_addresses("two.example", {});
}

// A task waiting for a host to be reached wakes when that host is (its letter case aside), or when every host
// is; a waiter for another host stays.
TEST(NetReach, WaitersWakeForTheirHostOrForAll) {
  auto body = []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<bool> a, b;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { a = co_await net::until_reached("a.example", 60s); },
        asio::detached);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { b = co_await net::until_reached("b.example", 60s); },
        asio::detached);
    co_await yield();
    net::reached(" A.Example");
    for (int i = 0; !a && i < 100000; ++i) co_await yield();
    if (!a) co_return false;
    const bool only_a = *a && !b;
    net::reached_all();
    for (int i = 0; !b && i < 100000; ++i) co_await yield();
    if (!b) co_return false;
    // Nobody waits any more: a later word reaches nobody and costs nothing.
    net::reached("a.example");
    co_return only_a&&* b;
  };
  EXPECT_TRUE(fake::run(body()));
}
