// The folder list ("mail_folders") while the account's connection has a folder open that holds 10 unread
// messages, and one that holds 100,000: per load the bytes that crossed the connection (both ways) and the
// time. A load should cost the same whatever the unread count (target: within 1.5x). BM_SearchUnseen is what
// counting the open folder by listing every unread message ("SEARCH UNSEEN") costs on the same folders, for
// comparison.
//
// Needs the rig (tests/peers/start) and two seeded folders named by QM_BENCH_UNREAD_FOLDERS ("few,many");
// bench/run seeds them and runs this program.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <asio/strand.hpp>

#include "mail/folders.h"
#include "mail/session.h"
#include "net/runtime.h"

#include "data_root.h"
#include "rig_account.h"

namespace {

asio::any_io_executor strand() {
  return asio::make_strand(net::runtime().get_executor());
}

const std::string kAccount = "bench";

struct Rig {
  bool ready = false;
  std::string error;
  std::vector<std::string> folders;
};

Rig& rig() {
  static Rig r = [] {
    Rig out;
    const char* names = std::getenv("QM_BENCH_UNREAD_FOLDERS");
    if (!std::getenv("QM_IMAP_HOST") || !names) {
      out.error = "no rig or no seeded folders: run bench/run";
      return out;
    }
    if (!benchroot::make() || !benchroot::use_rig_account(kAccount)) {
      out.error = "no data root";
      return out;
    }
    const std::string all = names;
    for (std::size_t at = 0; at <= all.size();) {
      const auto comma = all.find(',', at);
      out.folders.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? all.size() + 1 : comma + 1;
    }
    out.ready = true;
    return out;
  }();
  return r;
}

// The folder of the benchmark's argument; none (the benchmark skipped) when there is no such folder.
const std::string* folder_of(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready || static_cast<std::size_t>(state.range(0)) >= r.folders.size()) {
    state.SkipWithError(r.ready ? "no such folder" : r.error.c_str());
    return nullptr;
  }
  return &r.folders[static_cast<std::size_t>(state.range(0))];
}

// Opens the folder on the account's connection; the bytes that crossed it so far.
std::uint64_t open(const std::string& folder) {
  return net::block_on(strand(), [](std::string folder) -> asio::awaitable<std::uint64_t> {
    auto held = co_await mail::session(kAccount);
    if (!held) co_return 0;
    if (!co_await held->conn().ensure(folder)) co_return 0;
    co_return held->conn().transferred();
  }(folder));
}

void BM_FolderList(benchmark::State& state) {
  const std::string* chosen = folder_of(state);
  if (!chosen) return;
  const std::string& folder = *chosen;
  std::uint64_t bytes = 0;
  std::uint32_t unseen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t w0 = open(folder);
    state.ResumeTiming();
    auto list = net::block_on(strand(), mail::folders(kAccount));
    state.PauseTiming();
    if (!list) {
      state.SkipWithError(list.error().text().c_str());
      return;
    }
    for (const auto& f : *list)
      if (f.path == folder) unseen = f.unseen;
    bytes += open(folder) - w0;
    state.ResumeTiming();
  }
  state.SetLabel(folder + ": " + std::to_string(unseen) + " unread");
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_SearchUnseen(benchmark::State& state) {
  const std::string* chosen = folder_of(state);
  if (!chosen) return;
  const std::string& folder = *chosen;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += net::block_on(strand(), [](std::string folder) -> asio::awaitable<std::uint64_t> {
      auto held = co_await mail::session(kAccount);
      if (!held) co_return 0;
      auto& conn = held->conn();
      if (!co_await conn.ensure(folder)) co_return 0;
      const auto w0 = conn.transferred();
      auto found = co_await conn.search(imap::Cmd("SEARCH UNSEEN"));
      co_return found ? conn.transferred() - w0 : 0;
    }(folder));
  }
  state.SetLabel(folder);
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_FolderList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SearchUnseen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
