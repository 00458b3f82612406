// Reading a 25 MB message from the rig's IMAP server as "mail_get" does: the whole-message FETCH, the parse,
// the reader's view and its body-cache file. The counter "peak_x" is (peak resident memory during the read -
// resident memory before it) / the message's size; the target is below 4. "fetch_x" measures the FETCH alone,
// the floor that any reading of the message pays. Needs the rig's environment (tests/peers/start).
#include <benchmark/benchmark.h>

#include <glib.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/read.h"
#include "mail/session.h"
#include "net/runtime.h"
#include "store/accounts.h"
#include "store/cache.h"
#include "store/secrets.h"
#include "store/store.h"

#include "data_root.h"
#include "memory.h"
#include "rig_account.h"

namespace {

constexpr std::size_t kSize = 25u << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A short HTML body and one attachment that fills the message to 25 MB.
std::string big_message() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: Big\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <big-read@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>See the attached archive.</p>\r\n--B\r\nContent-Type: application/zip; name=big.zip\r\n"
      "Content-Disposition: attachment; filename=big.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::string data((kSize - m.size()) / 78 * 57, '\0');
  std::uint32_t x = 2654435761u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  const std::size_t len = std::strlen(b);
  for (std::size_t i = 0; i < len; i += 76) {
    m.append(b + i, std::min<std::size_t>(76, len - i));
    m += "\r\n";
  }
  g_free(b);
  return m + "--B--\r\n";
}

struct Rig {
  bool ready = false;
  std::string error;
  std::string account = "bench";
  std::string folder;
  std::uint32_t uid = 0;
  std::size_t size = 0;
};

// Once per process: a data root, the account, and the message appended to a fresh folder.
Rig& rig() {
  static Rig r = [] {
    Rig out;
    if (env("QM_IMAP_HOST").empty()) {
      out.error = "no IMAP server: source the env file of tests/peers/start";
      return out;
    }
    if (!benchroot::make()) {
      out.error = "no temporary directory";
      return out;
    }
    if (!benchroot::use_rig_account(out.account)) {
      out.error = "accounts.json not written";
      return out;
    }
    out.folder = "bench-read-" + std::to_string(::getpid());
    auto added = net::block_on([](Rig& r) -> asio::awaitable<error::Result<std::uint32_t>> {
      auto held = co_await mail::session(r.account);
      if (!held) co_return std::move(held).error();
      imap::Cmd create("CREATE ");
      create.mailbox(r.folder);
      (void)co_await held->conn().run(std::move(create));
      std::string message = big_message();
      r.size = message.size();
      auto uid = co_await held->conn().append(r.folder, "", std::move(message));
      if (!uid) co_return std::move(uid).error();
      co_return uid->value_or(0);
    }(out));
    if (!added || *added == 0) {
      out.error = added ? "no APPENDUID" : added.error().text();
      return out;
    }
    out.uid = *added;
    out.ready = true;
    return out;
  }();
  return r;
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const model::MessageRef ref{r.account, r.folder, r.uid};
  benchmem::PeakMeter meter;
  meter.start();
  read(ref);
  meter.stop();
  for (auto _ : state) read(ref);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.size));
  state.counters["size_mb"] = static_cast<double>(r.size) / (1 << 20);
  meter.report(state, r.size);
}

void BM_FetchRaw(benchmark::State& s) {
  measure(s, [](const model::MessageRef& ref) {
    auto raw = net::block_on(mail::fetch_raw(ref));
    benchmark::DoNotOptimize(raw);
  });
}

// Each read misses the body cache: the cached file is removed first, as for a message opened the first time.
void BM_GetMessage(benchmark::State& s) {
  measure(s, [](const model::MessageRef& ref) {
    std::error_code ec;
    std::filesystem::remove(cache::body_file(ref.account_id, ref.folder, ref.uid), ec);
    auto detail = net::block_on(mail::get_message(ref));
    benchmark::DoNotOptimize(detail);
  });
}

BENCHMARK(BM_FetchRaw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetMessage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchroot::remove();
  return 0;
}
