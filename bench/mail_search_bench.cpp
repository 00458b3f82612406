// A search ("mail_search") for one word in a folder of 1,000,000 messages on the rig's Dovecot, which has no
// full-text index: the server reads every message and reports its progress ("* OK Searched N% of the
// mailbox") while it works, for about a minute. The search must return its one hit ("ok" 1); "seconds" the
// time it took. One message holding the word is appended to the folder first.
//
// Needs the rig (tests/peers/start) and a seeded folder named by QM_BENCH_SEARCH_FOLDER; bench/run seeds it
// and runs this program when QM_BENCH_SEARCH is 1 (the seeding alone takes a few minutes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "mail/search.h"
#include "mail/session.h"
#include "net/runtime.h"

#include "data_root.h"
#include "rig_account.h"

namespace {

const std::string kAccount = "bench";
const std::string kWord = "quenlorsearchneedle";

void BM_SearchOneWord(benchmark::State& state) {
  const char* folder = std::getenv("QM_BENCH_SEARCH_FOLDER");
  if (!std::getenv("QM_IMAP_HOST") || !folder) {
    state.SkipWithError("no rig or no seeded folder: run bench/run with QM_BENCH_SEARCH=1");
    return;
  }
  if (!benchroot::make() || !benchroot::use_rig_account(kAccount)) {
    state.SkipWithError("no data root");
    return;
  }
  auto added = net::block_on([](std::string folder) -> asio::awaitable<error::Result<std::uint32_t>> {
    auto held = co_await mail::session(kAccount);
    if (!held) co_return std::move(held).error();
    auto uid =
        co_await held->conn().append(folder, "",
                                     "From: a@example.org\r\nTo: b@example.org\r\nSubject: The needle\r\n"
                                     "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nIt holds the word " +
                                         kWord + " once.\r\n");
    if (!uid) co_return std::move(uid).error();
    co_return uid->value_or(0);
  }(folder));
  if (!added) {
    state.SkipWithError(added.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = net::block_on(mail::search(kAccount, folder, kWord));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["seconds"] = seconds;
    if (!page) {
      state.counters["ok"] = 0;
      state.SetLabel(page.error().text());
      continue;
    }
    state.counters["hits"] = page->total;
    state.counters["ok"] =
        page->total == 1 && !page->messages.empty() && page->messages[0].uid == *added ? 1 : 0;
  }
}

BENCHMARK(BM_SearchOneWord)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
