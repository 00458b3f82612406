// Opening a message with a 50 MB attachment from the rig's IMAP server, as "mail_get" does the first time
// (the body cache emptied before each open): the view is made from the message's structure, its headers and
// the parts it shows. Counters: "server_mb" the bytes that crossed the account's IMAP connection during one
// open (both ways, after TLS), "server_x" that over the message's size; "peak_mb" the peak resident memory
// during the open above the resident memory before it. BM_OpenWhole makes the same view from the whole
// message, the way a message without a usable structure is read, for comparison. BM_OpenManyParts opens a
// message of 100,000 small attachments (about 18 MB; any sender can make one) the same way: its "peak_mb"
// target is at most 300 MB. Needs the rig's environment (tests/peers/start).
#include <benchmark/benchmark.h>

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "mail/read.h"
#include "mail/session.h"
#include "mime/mime.h"
#include "net/runtime.h"
#include "store/cache.h"

#include "data_root.h"
#include "memory.h"
#include "rig_message.h"

namespace {

constexpr std::size_t kData = 50u << 20;

// A short HTML body with an inline logo, and a 50 MB archive in base64 lines of 76.
std::string big_message() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: Big\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <big-open@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: multipart/related; "
      "boundary=R\r\n\r\n"
      "--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See the attached archive. <img "
      "src=\"cid:logo@x\"></p>\r\n--R\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--R--\r\n"
      "--B\r\nContent-Type: application/zip; name=big.zip\r\n"
      "Content-Disposition: attachment; filename=big.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  return m + benchroot::base64_lines(benchroot::noise(kData)) + "--B--\r\n";
}

// Once per process: a data root, the account, and the message appended to a fresh folder.
benchroot::RigMessage& rig() {
  static benchroot::RigMessage r = benchroot::append_to_rig("bench-open", big_message());
  return r;
}

// A text body and 100,000 small attachments.
std::string many_parts_message() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: Many\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <many-open@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nMany "
      "parts.\r\n";
  for (int i = 0; i < 100000; ++i)
    m += "--B\r\nContent-Type: application/octet-stream; name=p" + std::to_string(i) +
         ".bin\r\nContent-Disposition: attachment\r\n\r\nx\r\n";
  return m + "--B--\r\n";
}

benchroot::RigMessage& many_parts() {
  static benchroot::RigMessage r = benchroot::append_to_rig("bench-many", many_parts_message());
  return r;
}

template <class Open>
void measure(benchmark::State& state, Open open, benchroot::RigMessage& r = rig()) {
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const model::MessageRef ref{r.account, r.folder, r.uid};
  auto opened = open(ref);  // warms the connection
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  opened = model::MessageDetail();
  benchmem::PeakMeter meter;
  const std::uint64_t before = benchroot::crossed(r.account);
  meter.start();
  opened = open(ref);
  meter.stop();
  const std::uint64_t read = benchroot::crossed(r.account) - before;
  benchmark::DoNotOptimize(opened);
  state.counters["attachments"] = opened ? static_cast<double>(opened->attachments.size()) : -1;
  opened = model::MessageDetail();
  for (auto _ : state) {
    auto again = open(ref);
    benchmark::DoNotOptimize(again);
  }
  state.counters["server_mb"] = static_cast<double>(read) / (1 << 20);
  state.counters["server_x"] = static_cast<double>(read) / static_cast<double>(r.size);
  state.counters["size_mb"] = static_cast<double>(r.size) / (1 << 20);
  meter.report(state, r.size);
  state.counters["peak_mb"] = state.counters["peak_x"] * static_cast<double>(r.size) / (1 << 20);
}

void BM_OpenFromStructure(benchmark::State& s) {
  measure(s, [](const model::MessageRef& ref) {
    std::error_code ec;
    std::filesystem::remove(cache::body_file(ref.account_id, ref.folder, ref.uid), ec);
    return net::block_on(mail::get_message(ref));
  });
}

void BM_OpenWhole(benchmark::State& s) {
  measure(s, [](const model::MessageRef& ref) -> error::Result<model::MessageDetail> {
    auto raw = net::block_on(mail::fetch_raw(ref));
    if (!raw) return std::move(raw).error();
    auto parsed = mime::parse(std::move(raw->bytes));
    if (!parsed) return std::move(parsed).error();
    return mime::detail(ref, *parsed, raw->flags);
  });
}

void BM_OpenManyParts(benchmark::State& s) {
  measure(
      s,
      [](const model::MessageRef& ref) {
        std::error_code ec;
        std::filesystem::remove(cache::body_file(ref.account_id, ref.folder, ref.uid), ec);
        return net::block_on(mail::get_message(ref));
      },
      many_parts());
}

BENCHMARK(BM_OpenFromStructure)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenManyParts)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenWhole)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
