// Older pages ("mail_list" with "before") of folders holding 10,000 and 100,000 messages, past the 2,000
// summaries the folder's cache keeps: per page the time, the bytes that crossed the connection (both ways)
// and the CPU time of the whole process. A page should cost the same whatever the folder holds: compare the
// two sizes (target: within 1.5x). BM_SearchBelow is what finding the page by listing every UID below it
// ("UID SEARCH UID 1:N") would cost on the same folders, for comparison.
//
// Needs the rig (tests/peers/start) and two seeded folders named by QM_BENCH_PAGE_FOLDERS ("small,large");
// bench/run seeds them and runs this program.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/strand.hpp>

#include "mail/list.h"
#include "mail/session.h"
#include "net/runtime.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"
#include "store/store.h"

#include "data_root.h"
#include "rig_account.h"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

asio::any_io_executor strand() {
  return asio::make_strand(net::runtime().get_executor());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string kAccount = "bench";

// One folder paged back from below its cached 2,000: the cursor walks down and starts again at the top.
struct Folder {
  std::string name;
  std::uint32_t exists = 0;
  std::uint32_t top = 0;     // the UID the walk starts below again
  std::uint32_t cursor = 0;  // the next page's "before"
};

struct Rig {
  bool ready = false;
  std::string error;
  std::vector<Folder> folders;
};

std::uint64_t wire() {
  return net::block_on(strand(), []() -> asio::awaitable<std::uint64_t> {
    auto held = co_await mail::session(kAccount);
    co_return held ? held->conn().transferred() : 0;
  }());
}

Rig& rig() {
  static Rig r = [] {
    Rig out;
    const std::string names = env("QM_BENCH_PAGE_FOLDERS");
    if (env("QM_IMAP_HOST").empty() || names.empty()) {
      out.error = "no rig or no seeded folders: run bench/run";
      return out;
    }
    if (!benchroot::make()) {
      out.error = "no temporary directory";
      return out;
    }
    if (!benchroot::use_rig_account(kAccount)) {
      out.error = "accounts.json not written";
      return out;
    }
    for (std::size_t at = 0; at <= names.size();) {
      const auto comma = names.find(',', at);
      Folder f;
      f.name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? names.size() + 1 : comma + 1;
      // The first view, then older pages until the cache holds its 2,000: what follows is beyond it.
      auto first = net::block_on(strand(), mail::sync_folder(kAccount, f.name));
      if (!first || first->messages.empty()) {
        out.error = first ? "an empty folder: " + f.name : first.error().text();
        return out;
      }
      f.exists = first->total;
      f.cursor = first->messages.back().uid;
      while (cache::load_folder(kAccount, f.name)->messages.size() < cache::kMaxSummaries) {
        auto p = net::block_on(strand(), mail::load_older(kAccount, f.name, f.cursor));
        if (!p || p->messages.empty()) {
          out.error = p ? "the folder holds fewer than 2,050 messages" : p.error().text();
          return out;
        }
        f.cursor = p->messages.back().uid;
      }
      f.top = f.cursor;
      out.folders.push_back(f);
    }
    out.ready = true;
    return out;
  }();
  return r;
}

void BM_OlderPage(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready || static_cast<std::size_t>(state.range(0)) >= r.folders.size()) {
    state.SkipWithError(r.ready ? "no such folder" : r.error.c_str());
    return;
  }
  Folder& f = r.folders[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::to_string(f.exists) + " messages");
  std::uint64_t bytes = 0;
  std::size_t listed = 0;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t w0 = wire();
    state.ResumeTiming();
    auto p =
        net::block_on(strand(), mail::list_messages(kAccount, f.name, model::ListOptions{false, f.cursor}));
    state.PauseTiming();
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      return;
    }
    bytes += wire() - w0;
    listed += p->messages.size();
    f.cursor = p->has_more && !p->messages.empty() ? p->messages.back().uid : f.top;
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes) / n;
  state.counters["listed"] = static_cast<double>(listed) / n;
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / n;
}

void BM_SearchBelow(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready || static_cast<std::size_t>(state.range(0)) >= r.folders.size()) {
    state.SkipWithError(r.ready ? "no such folder" : r.error.c_str());
    return;
  }
  Folder& f = r.folders[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::to_string(f.exists) + " messages");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto b = net::block_on(strand(), [](const Folder& f) -> asio::awaitable<std::uint64_t> {
      auto held = co_await mail::session(kAccount);
      if (!held) co_return 0;
      auto& conn = held->conn();
      if (!co_await conn.ensure(f.name)) co_return 0;
      const auto w0 = conn.transferred();
      auto found = co_await conn.search(imap::Cmd("UID SEARCH UID 1:" + std::to_string(f.top - 1)));
      co_return found ? conn.transferred() - w0 : 0;
    }(f));
    bytes += b;
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_OlderPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SearchBelow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
