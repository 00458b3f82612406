// What one new message costs the program, by how many summaries the folder's cache holds: per arrival, a
// message is appended to the folder from outside the measure, then the list is refreshed as "mail_list" does
// it (SELECT, the flags FETCH over the cached range, the new summary fetched, its sender learned, the cache
// saved). "written_kB" is what the process passed to write() during the refresh (/proc/self/io "wchar": the
// store's files and the few bytes of the IMAP commands), "cpu_ms" the CPU time of the whole process. The
// address book holds 1,200 entries and every message comes from a new sender.
//
// BM_Arrival/50 starts with the 50 newest summaries cached, BM_Arrival/2000 with 2,000 (the cache's cap).
// The counters "x_written" and "x_cpu" of the second are its figures over the first's; the targets are 3 and
// 2 or less: what an arrival costs must not grow with what is stored. "flags_cpu_ms" is the CPU time of the
// refresh's SELECT and flags FETCH alone, which the refresh makes over the whole cached range;
// "x_cpu_beside_flags" compares the two sizes without it.
//
// Needs the rig (tests/peers/start) and two folders of 2,000 messages named by QM_BENCH_ARRIVAL_FOLDERS
// ("first,second"); bench/run seeds them and runs this program.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/strand.hpp>

#include "mail/list.h"
#include "mail/session.h"
#include "net/runtime.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/contacts.h"
#include "store/secrets.h"
#include "store/store.h"

#include "data_root.h"

namespace {

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Bytes this process passed to write() and its kin so far.
double written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  double value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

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
  std::vector<std::string> folders;
  int sent = 0;
  double small_written = 0, small_cpu = 0, small_flags = 0;  // BM_Arrival/50's means, once it ran
};

Rig& rig() {
  static Rig r = [] {
    Rig out;
    std::stringstream names(env("QM_BENCH_ARRIVAL_FOLDERS"));
    for (std::string f; std::getline(names, f, ',');) out.folders.push_back(f);
    if (env("QM_IMAP_HOST").empty() || out.folders.size() != 2) {
      out.error = "no rig or no seeded folders: run bench/run";
      return out;
    }
    if (!benchroot::make()) {
      out.error = "no temporary directory";
      return out;
    }
    model::Account a;
    a.id = out.account;
    a.name = "Bench";
    a.email = env("QM_IMAP_USER");
    a.server.imap_host = env("QM_IMAP_HOST");
    a.server.imap_port = static_cast<std::uint16_t>(std::stoi(env("QM_IMAP_TLS_PORT")));
    a.server.imap_security = model::Security::Tls;
    if (!accounts::save({a})) {
      out.error = "accounts.json not written";
      return out;
    }
    secrets::use_backend({.get = [pass = env("QM_IMAP_PASS")](
                                     const std::string&) -> error::Result<std::string> { return pass; },
                          .set = {},
                          .remove = {}});
    // An address book of 1,200 correspondents.
    std::vector<model::Address> known;
    for (int i = 0; i < 1200; ++i)
      known.push_back({"Person " + std::to_string(i), "person" + std::to_string(i) + "@example.org"});
    contacts::learn(known, 1, {});
    out.ready = true;
    return out;
  }();
  return r;
}

// The folder's cache made to hold its `keep` newest summaries.
error::Result<void> fill(Rig& r, const std::string& folder, std::uint32_t keep) {
  return net::block_on(
      strand(), [](Rig& r, std::string folder, std::uint32_t keep) -> asio::awaitable<error::Result<void>> {
        auto held = co_await mail::session(r.account);
        if (!held) co_return std::move(held).error();
        auto sel = co_await held->conn().select(folder);
        if (!sel) co_return std::move(sel).error();
        if (sel->exists < keep) co_return error::MailError(error::Code::Unknown, "the folder holds too few");
        auto list = co_await mail::summaries(held->conn(), r.account, folder,
                                             std::to_string(sel->exists - keep + 1) + ":*", false);
        if (!list) co_return std::move(list).error();
        cache::FolderCache record;
        record.uid_validity = sel->uidvalidity;
        record.highest_uid = list->front().uid;
        record.total = sel->exists;
        record.has_more = sel->exists > keep;
        record.messages = std::move(*list);
        cache::save_folder(r.account, folder, record);
        co_return error::Result<void>();
      }(r, folder, keep));
}

// One new message in the folder, from a new sender.
error::Result<void> deliver(Rig& r, const std::string& folder) {
  const int n = ++r.sent;
  std::string message = "From: Sender " + std::to_string(n) + " <sender" + std::to_string(n) +
                        "@arrival.example>\r\nTo: " + env("QM_IMAP_USER") + "\r\nSubject: Arrival " +
                        std::to_string(n) +
                        "\r\nDate: Thu, 17 Dec 2026 08:00:00 +0000\r\nMessage-ID: <arrival-" +
                        std::to_string(n) + "@bench.example>\r\nContent-Type: text/plain\r\n\r\n";
  message += std::string(900, 'x') + "\r\n";
  auto appended = net::block_on(
      strand(), [](Rig& r, std::string folder, std::string message) -> asio::awaitable<error::Result<void>> {
        auto held = co_await mail::session(r.account);
        if (!held) co_return std::move(held).error();
        auto a = co_await held->conn().append(folder, "", std::move(message));
        if (!a) co_return std::move(a).error();
        co_return error::Result<void>();
      }(r, folder, std::move(message)));
  return appended;
}

// The CPU time of the refresh's SELECT and flags FETCH over the cached range alone, in ms: what any refresh
// pays for the flags, whatever it writes.
double flags_cpu_ms(Rig& r, const std::string& folder) {
  constexpr int kRounds = 20;
  const double c0 = process_cpu_ms();
  for (int i = 0; i < kRounds; ++i)
    net::block_on(strand(), [](Rig& r, std::string folder) -> asio::awaitable<std::size_t> {
      auto cached = cache::marks(r.account, folder);
      if (!cached || cached->marks.empty()) co_return 0;
      auto held = co_await mail::session(r.account);
      if (!held) co_return 0;
      auto sel = co_await held->conn().select(folder);
      if (!sel) co_return 0;
      auto f =
          co_await held->conn().fetch(std::to_string(cached->marks.back().uid) + ":*", "(UID FLAGS)", true);
      co_return f ? f->size() : 0;
    }(r, folder));
  return (process_cpu_ms() - c0) / kRounds;
}

void BM_Arrival(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const auto keep = static_cast<std::uint32_t>(state.range(0));
  const std::string& folder = r.folders[keep <= 50 ? 0 : 1];
  if (auto filled = fill(r, folder, keep); !filled) {
    state.SkipWithError(filled.error().text().c_str());
    return;
  }
  // The first refresh after the cache was made; arrivals follow.
  if (!net::block_on(strand(), mail::list_messages(r.account, folder, std::nullopt))) {
    state.SkipWithError("no first refresh");
    return;
  }
  double written = 0, cpu = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto d = deliver(r, folder); !d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    state.ResumeTiming();
    const double w0 = written_bytes(), c0 = process_cpu_ms();
    auto page = net::block_on(strand(), mail::list_messages(r.account, folder, std::nullopt));
    written += written_bytes() - w0;
    cpu += process_cpu_ms() - c0;
    if (!page) {
      state.SkipWithError(page.error().text().c_str());
      return;
    }
    listed = page->messages.size();
  }
  const double n = static_cast<double>(state.iterations());
  const double flags = flags_cpu_ms(r, folder);
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["written_kB"] = written / n / 1024.0;
  state.counters["cpu_ms"] = cpu / n;
  state.counters["flags_cpu_ms"] = flags;
  if (keep <= 50) {
    r.small_written = written / n;
    r.small_cpu = cpu / n;
    r.small_flags = flags;
  } else if (r.small_written > 0 && r.small_cpu > 0) {
    state.counters["x_written"] = written / n / r.small_written;
    state.counters["x_cpu"] = cpu / n / r.small_cpu;
    // Beside the flags FETCH, which grows with the cached range whatever is written.
    if (r.small_cpu > r.small_flags)
      state.counters["x_cpu_beside_flags"] = (cpu / n - flags) / (r.small_cpu - r.small_flags);
  }
}

BENCHMARK(BM_Arrival)->Arg(50)->Arg(2000)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
