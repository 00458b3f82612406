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
#include "rig_message.h"

namespace {

constexpr std::size_t kSize = 25u << 20;

// A short HTML body and one attachment that fills the message to 25 MB.
std::string big_message() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: Big\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <big-read@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>See the attached archive.</p>\r\n--B\r\nContent-Type: application/zip; name=big.zip\r\n"
      "Content-Disposition: attachment; filename=big.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  return m + benchroot::base64_lines(benchroot::noise((kSize - m.size()) / 78 * 57)) + "--B--\r\n";
}

// Once per process: a data root, the account, and the message appended to a fresh folder.
benchroot::RigMessage& rig() {
  static benchroot::RigMessage r = benchroot::append_to_rig("bench-read", big_message());
  return r;
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  benchroot::RigMessage& r = rig();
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
  return benchroot::run_all(argc, argv);
}
