// Refreshing a 10,000-message folder with 2,000 summaries cached and nothing changed, as "mail_list" does it
// (session, SELECT, the flags FETCH over the cached range, the cache read and written), next to the raw IMAP
// exchange of the same two commands on a bare TLS connection to the same server: bytes out, lines in, nothing
// parsed. The counter "x_raw" of BM_Refresh is its mean time over BM_RawExchange's; the target is 1.5 or
// less. BM_ClientExchange runs the same two commands through the IMAP client; "cpu_ms" is the CPU time of the
// whole process per round. BM_CacheOnly answers "mail_list" from the cache file alone (target: well under 15
// ms for 2,000 summaries).
//
// Needs the rig (tests/peers/start) and a folder of 10,000 messages named by QM_BENCH_SYNC_FOLDER; bench/run
// seeds one and runs this program.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <asio/strand.hpp>

#include "mail/list.h"
#include "mail/session.h"
#include "net/runtime.h"
#include "net/stream.h"
#include "net/timeout.h"
#include "net/tls.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"
#include "store/store.h"

#include "data_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Every task on a strand of its own, as the program runs its commands.
asio::any_io_executor strand() {
  return asio::make_strand(net::runtime().get_executor());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Rig {
  bool ready = false;
  std::string error;
  std::string account = "bench";
  std::string folder;
  std::string host, user, pass;
  std::uint16_t port = 0;
  std::uint32_t min_cached = 0;
  double raw_ms = 0;  // mean of BM_RawExchange, once it ran
};

// Once per process: a data root, the account, and the folder's cache holding its newest 2,000 summaries.
Rig& rig() {
  static Rig r = [] {
    Rig out;
    out.folder = env("QM_BENCH_SYNC_FOLDER");
    if (env("QM_IMAP_HOST").empty() || out.folder.empty()) {
      out.error = "no rig or no seeded folder: run bench/run";
      return out;
    }
    if (!benchroot::make()) {
      out.error = "no temporary directory";
      return out;
    }
    out.host = env("QM_IMAP_HOST");
    out.user = env("QM_IMAP_USER");
    out.pass = env("QM_IMAP_PASS");
    out.port = static_cast<std::uint16_t>(std::stoi(env("QM_IMAP_TLS_PORT")));
    model::Account a;
    a.id = out.account;
    a.name = "Bench";
    a.email = out.user;
    a.server.imap_host = out.host;
    a.server.imap_port = out.port;
    a.server.imap_security = model::Security::Tls;
    if (!accounts::save({a})) {
      out.error = "accounts.json not written";
      return out;
    }
    secrets::use_backend(
        {.get = [pass = out.pass](const std::string&) -> error::Result<std::string> { return pass; },
         .set = {},
         .remove = {}});
    auto filled = net::block_on(strand(), [](Rig& r) -> asio::awaitable<error::Result<std::uint32_t>> {
      auto held = co_await mail::session(r.account);
      if (!held) co_return std::move(held).error();
      auto sel = co_await held->conn().select(r.folder);
      if (!sel) co_return std::move(sel).error();
      if (sel->exists < 2000)
        co_return error::MailError(error::Code::Unknown, "the folder holds fewer than 2000");
      auto list = co_await mail::summaries(held->conn(), r.account, r.folder,
                                           std::to_string(sel->exists - 1999) + ":*", false);
      if (!list) co_return std::move(list).error();
      cache::FolderCache record;
      record.uid_validity = sel->uidvalidity;
      record.highest_uid = list->front().uid;
      record.total = sel->exists;
      record.has_more = true;
      record.messages = std::move(*list);
      const std::uint32_t min = record.messages.back().uid;
      cache::save_folder(r.account, r.folder, record);
      co_return min;
    }(out));
    if (!filled) {
      out.error = filled.error().text();
      return out;
    }
    out.min_cached = *filled;
    out.ready = true;
    return out;
  }();
  return r;
}

// The same exchange without the client: one TLS connection, LOGIN once, then per round SELECT and the flags
// FETCH written as bytes, and lines read until each command's tagged reply.
struct RawConn {
  std::unique_ptr<net::Reader> reader;
  int tag = 0;

  asio::awaitable<error::Result<std::size_t>> command(std::string text) {
    const std::string t = "r" + std::to_string(++tag);
    auto w = co_await reader->write_all(t + " " + text + "\r\n", std::chrono::seconds(60));
    if (!w) co_return std::move(w).error();
    std::size_t lines = 0;
    std::string line;
    for (;;) {
      line.clear();
      auto n = co_await reader->read_line(line, 1 << 20, std::chrono::seconds(60));
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return error::MailError(error::Code::Unreachable, "closed");
      ++lines;
      if (line.compare(0, t.size() + 1, t + " ") == 0) co_return lines;
    }
  }
};

RawConn& raw(Rig& r) {
  static RawConn c = [&r] {
    RawConn out;
    auto made = net::block_on(strand(), [](Rig& r, RawConn& c) -> asio::awaitable<error::Result<void>> {
      auto sock = co_await net::connect(r.host, r.port);
      if (!sock) co_return std::move(sock).error();
      auto tls = co_await net::tls_handshake(std::move(*sock), r.host);
      if (!tls) co_return std::move(tls).error();
      c.reader = std::make_unique<net::Reader>(std::move(*tls));
      std::string greeting;
      auto g = co_await c.reader->read_line(greeting, 1 << 16, std::chrono::seconds(10));
      if (!g) co_return std::move(g).error();
      auto in = co_await c.command("LOGIN \"" + r.user + "\" \"" + r.pass + "\"");
      if (!in) co_return std::move(in).error();
      co_return error::Result<void>();
    }(r, out));
    if (!made) std::abort();
    return out;
  }();
  return c;
}

void BM_RawExchange(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  RawConn& c = raw(r);
  const std::string fetch = "UID FETCH " + std::to_string(r.min_cached) + ":* (UID FLAGS)";
  Clock::duration total{};
  std::size_t lines = 0;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto n = net::block_on(
        strand(), [](RawConn& c, std::string folder, std::string fetch) -> asio::awaitable<std::size_t> {
          auto a = co_await c.command("SELECT \"" + folder + "\"");
          auto b = co_await c.command(fetch);
          co_return (a ? *a : 0) + (b ? *b : 0);
        }(c, r.folder, fetch));
    total += Clock::now() - t0;
    lines = n;
  }
  r.raw_ms =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}

// The same two commands through the IMAP client on the account's session, answers parsed into FETCH records:
// what any refresh pays before the cache is touched.
void BM_ClientExchange(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    auto n = net::block_on(strand(), [](Rig& r) -> asio::awaitable<std::size_t> {
      auto held = co_await mail::session(r.account);
      if (!held) co_return 0;
      auto sel = co_await held->conn().select(r.folder);
      if (!sel) co_return 0;
      auto f = co_await held->conn().fetch(std::to_string(r.min_cached) + ":*", "(UID FLAGS)", true);
      co_return f ? f->size() : 0;
    }(r));
    benchmark::DoNotOptimize(n);
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}

void BM_Refresh(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  Clock::duration total{};
  std::size_t listed = 0;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto page = net::block_on(strand(), mail::list_messages(r.account, r.folder, std::nullopt));
    total += Clock::now() - t0;
    if (!page) {
      state.SkipWithError(page.error().text().c_str());
      return;
    }
    listed = page->messages.size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
  if (r.raw_ms > 0) state.counters["x_raw"] = ms / r.raw_ms;
}

void BM_CacheOnly(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto page = net::block_on(
        strand(), mail::list_messages(r.account, r.folder, model::ListOptions{true, std::nullopt}));
    listed = page ? page->messages.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["listed"] = static_cast<double>(listed);
}

BENCHMARK(BM_RawExchange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ClientExchange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CacheOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
