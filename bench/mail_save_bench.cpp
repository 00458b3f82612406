// Saving a 50 MB attachment (and a 300 MB one, beyond any response budget: BM_SaveLargePart) from the rig's
// IMAP server as "mail_save_attachment" does, the user's choice
// already made: the attachment is located through the message's structure, then only its part is fetched and
// written decoded as it arrives. Counters: "server_x" is the bytes that crossed the account's IMAP connection
// during the save (both ways, after TLS) over the part's encoded size, the target at most 1.05; "peak_mb" the
// peak resident memory during the save above the resident memory before it, the target at most 64; "exact" 1
// when the file holds the attachment byte for byte. BM_SaveWhole saves the same attachment by reading the
// whole message, the way a message that cannot be fetched by part is saved, for comparison. Needs the rig's
// environment (tests/peers/start).
#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "mail/attach.h"
#include "mail/session.h"
#include "net/runtime.h"
#include "store/accounts.h"
#include "store/secrets.h"
#include "store/store.h"

#include "data_root.h"
#include "memory.h"
#include "rig_message.h"

namespace {

constexpr std::size_t kData = 50u << 20;
constexpr std::size_t kLarge = 300'000'000;

struct Rig : benchroot::RigMessage {
  std::string data;            // the attachment's bytes
  std::size_t encoded = 0;     // its size as the message holds it (base64 in lines of 76)
  std::filesystem::path file;  // where it is saved
};

// Once per process and size: a data root, the account, and the message appended to a fresh folder.
Rig make_rig(std::size_t bytes) {
  Rig out;
  out.data = benchroot::noise(bytes);
  const std::string tag = std::to_string(bytes);
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: Big\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <big-save-" +
      tag +
      "@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/html; "
      "charset=utf-8\r\n\r\n"
      "<p>See the attached archive.</p>\r\n--B\r\nContent-Type: application/zip; name=big.zip\r\n"
      "Content-Disposition: attachment; filename=big.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::string part = benchroot::base64_lines(out.data);
  out.encoded = part.size() - 2;  // the line end before the boundary is not the part's
  m += part;
  std::string().swap(part);
  m += "--B--\r\n";
  static_cast<benchroot::RigMessage&>(out) = benchroot::append_to_rig("bench-save-" + tag, std::move(m));
  if (out.ready) out.file = std::filesystem::path(benchroot::made()) / ("saved-" + tag + ".bin");
  return out;
}

Rig& rig(std::size_t bytes) {
  static std::map<std::size_t, Rig> made;
  auto it = made.find(bytes);
  if (it == made.end()) it = made.emplace(bytes, make_rig(bytes)).first;
  return it->second;
}

// Whether the saved file holds the attachment exactly; read in pieces, so the check costs little memory.
bool exact(const Rig& r) {
  std::ifstream in(r.file, std::ios::binary);
  std::string buf(1 << 20, '\0');
  std::size_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (at + got > r.data.size() || std::memcmp(buf.data(), r.data.data() + at, got) != 0) return false;
    at += got;
  }
  return at == r.data.size();
}

template <class Save>
void measure(benchmark::State& state, Save save, std::size_t bytes = kData) {
  Rig& r = rig(bytes);
  if (!r.ready) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const model::MessageRef ref{r.account, r.folder, r.uid};
  auto ok = save(ref, r.file);  // warms the connection
  if (!ok) {
    state.SkipWithError(ok.error().text().c_str());
    return;
  }
  std::filesystem::remove(r.file);
  benchmem::PeakMeter meter;
  const std::uint64_t before = benchroot::crossed(r.account);
  meter.start();
  ok = save(ref, r.file);
  meter.stop();
  const std::uint64_t read = benchroot::crossed(r.account) - before;
  for (auto _ : state) (void)save(ref, r.file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.data.size()));
  state.counters["server_x"] = static_cast<double>(read) / static_cast<double>(r.encoded);
  state.counters["exact"] = ok && exact(r) ? 1 : 0;
  meter.report(state, r.data.size());
  state.counters["peak_mb"] = state.counters["peak_x"] * static_cast<double>(r.data.size()) / (1 << 20);
}

// The dialog's choice is the given file.
mail::SaveAs to(std::filesystem::path file) {
  return [file](std::string, mail::FillFile fill) -> asio::awaitable<error::Result<bool>> {
    auto filled = co_await fill(file.string());
    if (!filled) co_return std::move(filled).error();
    co_return true;
  };
}

void BM_SaveAttachment(benchmark::State& s) {
  measure(s, [](const model::MessageRef& ref, const std::filesystem::path& file) {
    return net::block_on(mail::save_attachment(ref, 0, to(file)));
  });
}

void BM_SaveLargePart(benchmark::State& s) {
  measure(
      s,
      [](const model::MessageRef& ref, const std::filesystem::path& file) {
        return net::block_on(mail::save_attachment(ref, 0, to(file)));
      },
      kLarge);
}

void BM_SaveWhole(benchmark::State& s) {
  measure(s, [](const model::MessageRef& ref, const std::filesystem::path& file) -> error::Result<bool> {
    auto att = net::block_on(mail::get_attachment(ref, 0));
    if (!att) return std::move(att).error();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(att->data.data(), static_cast<std::streamsize>(att->data.size()));
    return static_cast<bool>(out);
  });
}

BENCHMARK(BM_SaveAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveWhole)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveLargePart)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return benchroot::run_all(argc, argv);
}
