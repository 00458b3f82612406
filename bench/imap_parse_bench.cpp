// Parsing a 2,000-message header FETCH response (about 3 MB, generated) against a plain scan for line ends
// over the same bytes. Prints the ratio at the end; the target is parsing within 10x of the scan.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "imap/fetched.h"
#include "imap/parse.h"

#include "memory.h"

namespace {

// What a server sends for the summary FETCH of 2,000 messages: flags, arrival date, size, structure and the
// eight header fields as a literal.
const std::string& wire() {
  static const std::string bytes = [] {
    std::string out;
    for (int i = 1; i <= 2000; ++i) {
      const std::string id = std::to_string(i);
      std::string header = "Date: Mon, 14 Dec 2026 10:" + std::to_string(10 + i % 50) +
                           ":00 +0000\r\n"
                           "From: \"Sender Number " +
                           id + "\" <sender" + id +
                           "@example.org>\r\n"
                           "To: \"Recipient\" <me@example.net>, \"Other Person\" <other@example.net>\r\n"
                           "Cc: \"A Colleague\" <colleague@example.com>, team-list@lists.example.com\r\n"
                           "Subject: =?UTF-8?Q?Re=3A_Quarterly_planning_=E2=80=93_item_" +
                           id +
                           "_and_a_rather_long_subject_line?=\r\n"
                           "Message-ID: <" +
                           id +
                           ".1765707000.abcdef0123456789@mail.example.org>\r\n"
                           "In-Reply-To: <" +
                           std::to_string(i + 7) +
                           ".1765700000.0123456789abcdef@mail.example.org>\r\n"
                           "References: ";
      for (int r = 0; r < 9; ++r)
        header.append("<")
            .append(std::to_string(i * 13 + r))
            .append(".1765600000.fedcba9876543210@mail.example.org>\r\n ");
      header += "<last.reference@example.org>\r\n\r\n";
      out += "* " + id + " FETCH (UID " + std::to_string(1000 + i) +
             " FLAGS (\\Seen $NotJunk) INTERNALDATE \"14-Dec-2026 10:11:12 +0000\" RFC822.SIZE " +
             std::to_string(20000 + i) +
             " BODYSTRUCTURE (((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 2301 "
             "48 NIL"
             " NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 9120 140 "
             "NIL NIL"
             " NIL NIL) \"alternative\" (\"boundary\" \"=_alt_" +
             id +
             "\") NIL NIL NIL)(\"application\" \"pdf\""
             " (\"name\" \"report.pdf\") NIL NIL \"base64\" 7400 NIL (\"attachment\" (\"filename\" "
             "\"report.pdf\"))"
             " NIL NIL) \"mixed\" (\"boundary\" \"=_mixed_" +
             id +
             "\") NIL NIL NIL)"
             " BODY[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)] {" +
             std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
    }
    out += "c7 OK Fetch completed (0.012 + 0.000 + 0.011 secs).\r\n";
    return out;
  }();
  return bytes;
}

// Cuts the bytes into responses the way the reader does (a line, and after a literal announcement the literal
// and the next line) and hands each to `each`.
template <class F>
void for_each_response(std::string_view all, F&& each) {
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t pos = start;
    for (;;) {
      const void* lf = std::memchr(all.data() + pos, '\n', all.size() - pos);
      const std::size_t line_end =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - all.data()) + 1 : all.size();
      const auto n = imap::parse::literal_len(all.substr(pos, line_end - pos));
      pos = line_end;
      if (!n || pos >= all.size()) break;
      pos += static_cast<std::size_t>(*n);
    }
    each(all.substr(start, pos - start));
    start = pos;
  }
}

void BM_CrlfScan(benchmark::State& state) {
  const std::string& bytes = wire();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      if (lf > p && static_cast<const char*>(lf)[-1] == '\r') ++lines;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CrlfScan)->Unit(benchmark::kMillisecond);

// The same scan one byte at a time, as a simple line reader without a vectorised search would do it.
void BM_CrlfScanBytewise(benchmark::State& state) {
  const std::string& bytes = wire();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = bytes.data();
    benchmark::DoNotOptimize(p);  // keeps the compiler from turning the loop into a library search
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      if (p[i] == '\n' && p[i - 1] == '\r') ++lines;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CrlfScanBytewise)->Unit(benchmark::kMillisecond);

// The responses as the reader hands them over, cut once outside the timed loop.
const std::vector<std::string_view>& responses() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> out;
    for_each_response(wire(), [&](std::string_view one) { out.push_back(one); });
    return out;
  }();
  return all;
}

void BM_Parse(benchmark::State& state) {
  const auto& all = responses();
  std::size_t parsed = 0;
  for (auto _ : state) {
    parsed = 0;
    for (std::string_view one : all) {
      auto r = imap::parse::parse(one);
      benchmark::DoNotOptimize(r);
      parsed += r.has_value();
    }
  }
  if (parsed != 2001) state.SkipWithError("wrong number of responses");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Cutting the bytes into responses as the reader does (line ends and literal announcements), then parsing.
void BM_CutAndParse(benchmark::State& state) {
  const std::string& bytes = wire();
  for (auto _ : state) {
    for_each_response(bytes, [&](std::string_view one) {
      auto r = imap::parse::parse(one);
      benchmark::DoNotOptimize(r);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CutAndParse)->Unit(benchmark::kMillisecond);

// Parsing plus the FETCH records and the attachment test, as the summary fetch uses them.
void BM_ParseAndRecords(benchmark::State& state) {
  const std::string& bytes = wire();
  std::size_t attachments = 0;
  for (auto _ : state) {
    attachments = 0;
    for_each_response(bytes, [&](std::string_view one) {
      auto r = imap::parse::parse(one);
      if (!r) return;
      auto f = imap::fetched(std::move(*r));
      if (f && f->bodystructure && imap::has_attachment(*f->bodystructure)) ++attachments;
      benchmark::DoNotOptimize(f);
    });
  }
  if (attachments != 2000) state.SkipWithError("wrong number of attachment marks");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseAndRecords)->Unit(benchmark::kMillisecond);

// The console output, plus the CPU time per run of each benchmark for the closing ratio (other processes on a
// busy machine inflate the wall-clock times unevenly).
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        ms[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// The FETCH response of a message of 100,000 parts: its BODYSTRUCTURE of about 12.5 MB parsed once, with the
// peak resident memory above the resident memory before it ("peak_mb").
void BM_HugeStructure(benchmark::State& state) {
  std::string line = "* 1 FETCH (UID 7 BODYSTRUCTURE (";
  for (int i = 0; i < 100000; ++i)
    line += "(\"APPLICATION\" \"OCTET-STREAM\" (\"NAME\" \"p" + std::to_string(i) +
            ".bin\") NIL NIL \"BASE64\" 4 NIL (\"ATTACHMENT\" (\"FILENAME\" \"p" + std::to_string(i) +
            ".bin\")) NIL NIL)";
  line += " \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL))\r\n";
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = benchmem::status_bytes("VmRSS");
    const bool reset = benchmem::reset_peak();
    auto parsed = imap::parse::parse(line);
    benchmark::DoNotOptimize(parsed);
    const std::size_t peak = benchmem::status_bytes("VmHWM");
    state.counters["structure_mb"] = static_cast<double>(line.size()) / (1 << 20);
    state.counters["peak_mb"] = reset ? static_cast<double>(peak - before) / (1 << 20) : -1;
  }
}
BENCHMARK(BM_HugeStructure)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto scan = reporter.ms.find("BM_CrlfScan");
  if (scan == reporter.ms.end() || scan->second <= 0) return 0;
  const auto bytewise = reporter.ms.find("BM_CrlfScanBytewise");
  std::printf("input: %.2f MB, 2000 FETCH responses\n", static_cast<double>(wire().size()) / 1e6);
  for (const char* name : {"BM_Parse", "BM_CutAndParse", "BM_ParseAndRecords"}) {
    const auto it = reporter.ms.find(name);
    if (it == reporter.ms.end()) continue;
    std::printf("%s: %.3f ms, %.1fx the memchr CRLF scan (target: within 10x)", name, it->second,
                it->second / scan->second);
    if (bytewise != reporter.ms.end() && bytewise->second > 0)
      std::printf(", %.1fx the bytewise scan", it->second / bytewise->second);
    std::printf("\n");
  }
  return 0;
}
