// Reading 25 MB messages as "mail_get" does (parse, the reader's view, its JSON for the body cache) and
// taking a large attachment back, with the peak memory of one read against the message's size. The target is
// a peak below 4x the size; the counter "peak_x" is (peak resident memory during the read - resident memory
// before the message existed) / size, so it counts the caller's copy of the raw bytes too.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "mail/summary.h"
#include "mime/mime.h"
#include "records/json.h"

#include "memory.h"
#include "test_bytes.h"

namespace {

constexpr std::size_t kSize = 25u << 20;

std::string base64_lines(std::size_t raw_bytes, unsigned seed) {
  return test_bytes::base64_lines(test_bytes::noise(raw_bytes, seed * 2654435761u + 1));
}

const char* kHead =
    "From: Sender <sender@example.org>\r\nTo: me@example.net\r\nSubject: Big\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <big@example.org>\r\nMIME-Version: 1.0\r\n";

// A short HTML body and one attachment that fills the message to 25 MB.
std::string with_attachment() {
  std::string m =
      std::string(kHead) +
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>See the attached archive.</p>\r\n--B\r\nContent-Type: application/zip; name=big.zip\r\n"
      "Content-Disposition: attachment; filename=big.zip\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += base64_lines((kSize - m.size()) / 78 * 57, 1);
  return m + "--B--\r\n";
}

// An HTML body with four inline images of 4 MB each and a long text, 25 MB in all.
std::string with_inline_images() {
  std::string html = "<html><body>";
  for (int i = 0; i < 4; ++i)
    html += "<p>Picture " + std::to_string(i) + "</p><img src=\"cid:p" + std::to_string(i) + "\">";
  std::string m = std::string(kHead) +
                  "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: text/html; "
                  "charset=utf-8\r\n\r\n" +
                  html;
  std::string filler;
  while (filler.size() < 2u << 20)
    filler += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\r\n";
  m += filler + "</body></html>\r\n";
  for (int i = 0; i < 4; ++i) {
    m += "--R\r\nContent-Type: image/jpeg\r\nContent-ID: <p" + std::to_string(i) +
         ">\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += base64_lines((kSize - m.size()) / 78 * 57 / (4 - i), 10 + i);
  }
  return m + "--R--\r\n";
}

// One plain-text body of 25 MB.
std::string plain_text() {
  std::string m = std::string(kHead) + "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() < kSize)
    m += "Grüße aus Köln, eine Zeile Text nach der anderen, immer weiter und weiter.\r\n";
  return m;
}

// 20,000 tiny images (a 1x1 PNG each) after a short HTML body. With `referenced` the HTML shows every one by
// its Content-ID inside multipart/related; without, they are plain attachments of multipart/mixed.
std::string many_images(bool referenced) {
  constexpr int kImages = 20000;
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  std::string html = "<html><body><p>Many pictures</p>";
  if (referenced)
    for (int i = 0; i < kImages; ++i) html += "<img src=\"cid:img" + std::to_string(i) + "@example.org\">";
  html += "</body></html>";
  std::string m = std::string(kHead) + "Content-Type: multipart/" + (referenced ? "related" : "mixed") +
                  "; boundary=M\r\n\r\n--M\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
  for (int i = 0; i < kImages; ++i) {
    const std::string n = std::to_string(i);
    m += "--M\r\nContent-Type: image/png; name=\"img" + n + ".png\"\r\nContent-ID: <img" + n +
         "@example.org>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + png + "\r\n";
  }
  return m + "--M--\r\n";
}
std::string many_images_referenced() {
  return many_images(true);
}
std::string many_images_listed() {
  return many_images(false);
}

// As "mail_get" reads: the parsed message is dropped once the view is made, before its JSON is written.
std::size_t read_for_view(std::string raw) {
  model::MessageDetail d;
  {
    auto m = mime::parse(std::move(raw));
    if (!m) return 0;
    d = mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, {});
  }
  return json::write(d).size();
}

std::size_t read_attachment(std::string raw) {
  auto m = mime::parse(std::move(raw));
  if (!m) return 0;
  auto a = mime::attachment(*m, 0);
  return a ? a->data.size() : 0;
}

// The measured read takes the message's only copy, as "mail_get" hands the fetched bytes to the parser; the
// timed loop reads a fresh copy each time.
void run(benchmark::State& state, std::string (*make)(), std::size_t (*read)(std::string)) {
  mime::init();
  benchmem::PeakMeter meter;
  std::size_t size = 0, out = 0;
  {
    std::string raw = make();
    size = raw.size();
    malloc_trim(0);
    meter.start();
    out = read(std::move(raw));
    meter.stop();
  }
  malloc_trim(0);
  const std::string raw = make();
  for (auto _ : state) benchmark::DoNotOptimize(read(raw));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["size_mb"] = static_cast<double>(raw.size()) / (1 << 20);
  state.counters["out_mb"] = static_cast<double>(out) / (1 << 20);
  meter.report(state, size);
}

void BM_ViewWithAttachment(benchmark::State& s) {
  run(s, with_attachment, read_for_view);
}
void BM_ViewWithInlineImages(benchmark::State& s) {
  run(s, with_inline_images, read_for_view);
}
void BM_ViewPlainText(benchmark::State& s) {
  run(s, plain_text, read_for_view);
}
void BM_ViewManyImagesReferenced(benchmark::State& s) {
  run(s, many_images_referenced, read_for_view);
}
void BM_ViewManyImagesListed(benchmark::State& s) {
  run(s, many_images_listed, read_for_view);
}
void BM_TakeAttachment(benchmark::State& s) {
  run(s, with_attachment, read_attachment);
}

// 2,000 message-list lines from their fetched header sections (the first view of a large folder).
void BM_Summaries2000(benchmark::State& state) {
  std::vector<imap::Fetched> items;
  for (std::uint32_t uid = 1; uid <= 2000; ++uid) {
    imap::Fetched f;
    f.uid = uid;
    f.size = 20000 + uid;
    f.flags = {"\\seen"};
    f.internaldate = "14-Dec-2026 10:00:00 +0000";
    f.body = "Date: Mon, 14 Dec 2026 10:11:12 +0100\r\nFrom: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <sender" +
             std::to_string(uid) +
             "@example.org>\r\nTo: Recipient <me@example.net>, Other Person <other@example.net>\r\n"
             "Cc: A Colleague <colleague@example.com>\r\nSubject: Re: Quarterly planning - item " +
             std::to_string(uid) + " and a rather long subject line\r\nMessage-ID: <" + std::to_string(uid) +
             ".1765707000.abcdef0123456789@mail.example.org>\r\nIn-Reply-To: <a" + std::to_string(uid) +
             "@example.org>\r\nReferences: <a" + std::to_string(uid) + "@example.org> <b" +
             std::to_string(uid) + "@example.org>\r\n\r\n";
    items.push_back(std::move(f));
  }
  mime::init();
  for (auto _ : state) {
    for (const auto& f : items) benchmark::DoNotOptimize(mail::summary("acc", "INBOX", f));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
}

BENCHMARK(BM_Summaries2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewWithAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ViewWithInlineImages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ViewPlainText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ViewManyImagesReferenced)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ViewManyImagesListed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TakeAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
