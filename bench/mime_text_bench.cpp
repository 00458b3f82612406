// HTML to text and the reader's view on hostile bodies, each against plain text of the same size measured in
// the same run. Shapes: '&' without end, line breaks then paragraphs, one unbroken word, tags nested deeply.
// Sizes 1 MB and 10 MB. The counter "x_plain" is the best time of the shape over the best time of plain text
// of the same size through the same function; the target is below 10 at both sizes (time linear in the size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "mime/mime.h"

namespace {

enum Shape { kPlain, kAmpersands, kBreaksParagraphs, kOneWord, kDeepTags };

std::string repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

std::string body(Shape shape, std::size_t size) {
  switch (shape) {
    case kPlain:
      return repeat("Lorem ipsum dolor sit amet, consectetur adipiscing elit. ", size);
    case kAmpersands:
      return repeat("&", size);
    case kBreaksParagraphs:
      return repeat("<br>", size / 2) + repeat("<p>", size / 2);
    case kOneWord:
      return repeat("x", size);
    case kDeepTags:
      return repeat("<div><blockquote><span>", size);
  }
  return {};
}

std::string message(const std::string& html) {
  return "From: a@example.org\r\nSubject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double best, double plain_best, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["size_mb"] = static_cast<double>(size) / (1 << 20);
  state.counters["x_plain"] = best / plain_best;
}

void BM_HtmlToText(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1)) << 20;
  const std::string html = body(shape, size);
  const std::string plain = body(kPlain, size);
  double best = 1e9, plain_best = 1e9;
  for (auto _ : state)
    best = std::min(best, seconds([&] { benchmark::DoNotOptimize(mime::html_to_text(html)); }));
  for (int i = 0; i < 3; ++i)
    plain_best = std::min(plain_best, seconds([&] { benchmark::DoNotOptimize(mime::html_to_text(plain)); }));
  report(state, best, plain_best, html.size());
}

// As "mail_get" reads one message whose only body is the HTML: parse, the reader's view (HTML, its text,
// the remote-content check).
void BM_View(benchmark::State& state) {
  mime::init();
  const auto shape = static_cast<Shape>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1)) << 20;
  const std::string raw = message(body(shape, size));
  const std::string plain = message(body(kPlain, size));
  auto view = [](const std::string& bytes) {
    auto m = mime::parse(bytes);
    if (m) benchmark::DoNotOptimize(mime::detail(model::MessageRef{"acc", "INBOX", 1}, *m, {}));
  };
  double best = 1e9, plain_best = 1e9;
  for (auto _ : state) best = std::min(best, seconds([&] { view(raw); }));
  for (int i = 0; i < 3; ++i) plain_best = std::min(plain_best, seconds([&] { view(plain); }));
  report(state, best, plain_best, raw.size());
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "mb"});
  for (int shape : {kAmpersands, kBreaksParagraphs, kOneWord, kDeepTags})
    for (int mb : {1, 10}) b->Args({shape, mb});
}

BENCHMARK(BM_HtmlToText)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_View)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
