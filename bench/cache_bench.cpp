// Reading a folder cache of 2,000 summaries (what a cache-only message list answers from) against reading the
// same file's bytes; opening and flagging a cached message in folders of 100, 2,000 and 10,000 cached
// summaries, against the same steps re-reading the folder's file each time; and a suggestion over an address
// book of 5,000 contacts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "store/cache.h"
#include "store/contacts.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

const fs::path& root() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "cache-bench-XXXXXX").string();
    fs::path p = ::mkdtemp(tmpl.data());
    store::ROOT.set(p);
    return p;
  }();
  return dir;
}

// A folder cache of `count` summaries, newest first, as a sync stores them.
cache::FolderCache folder_of(std::uint32_t count) {
  cache::FolderCache r{1, count, {}, count, false};
  for (std::uint32_t uid = count; uid >= 1; --uid) {
    model::MessageSummary m;
    m.account_id = "3f0c2a44-8f0e-4f43-9d55-1d7c2b1a0e11";
    m.folder = "INBOX";
    m.uid = uid;
    m.message_id = "<" + std::to_string(uid) + ".1765707000.abcdef0123456789@mail.example.org>";
    m.references = {"<a" + std::to_string(uid) + "@example.org>",
                    "<b" + std::to_string(uid) + "@example.org>"};
    m.subject =
        "Re: Quarterly planning \u2013 item " + std::to_string(uid) + " and a rather long subject line";
    m.from = model::Address{"Sender Number " + std::to_string(uid),
                            "sender" + std::to_string(uid) + "@example.org"};
    m.to = {{"Recipient", "me@example.net"}, {"Other Person", "other@example.net"}};
    m.cc = {{"A Colleague", "colleague@example.com"}};
    m.date = "2026-12-14T10:11:12.000Z";
    m.seen = uid % 3 != 0;
    m.size = 20000 + uid;
    r.messages.push_back(std::move(m));
  }
  return r;
}

void fill_folder() {
  static bool done = false;
  if (done) return;
  done = true;
  root();
  auto r = folder_of(2000);
  cache::save_folder("acc", "INBOX", r);
}

// The folder "Size<n>" with n cached summaries and the body of its message 1 (a 10 KB message). The file is
// written as it is, so that it may hold more summaries than a sync keeps.
std::string sized_folder(std::int64_t n) {
  root();
  const std::string folder = "Size" + std::to_string(n);
  static std::set<std::int64_t> made;
  if (made.insert(n).second) {
    const auto r = folder_of(static_cast<std::uint32_t>(n));
    // With the stamp of the rules that the cache's own files carry.
    std::string bytes = json::write(r);
    bytes.insert(bytes.size() - 1, ",\"rules\":" + std::to_string(cache::kRules));
    if (!store::write_file(cache::folder_file("acc", folder), bytes, store::Sync::None)) std::abort();
    model::MessageDetail d;
    d.account_id = "acc";
    d.folder = folder;
    d.uid = 1;
    d.subject = "Angebot";
    d.html = "<p>" + std::string(10'000, 'x') + "</p>";
    cache::save_body(d);
    // As a file from an earlier start: older than a tick of the file clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return folder;
}

// What opening a cached message costs the store: its summary for the two flags and its cached body (the
// message reader's steps before any network).
void BM_OpenCachedMessage(benchmark::State& state) {
  const std::string folder = sized_folder(state.range(0));
  for (auto _ : state) {
    auto summary = cache::find("acc", folder, 1);
    auto body = cache::load_body("acc", folder, 1);
    if (!summary || !body) state.SkipWithError("not cached");
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(body);
  }
  state.counters["summaries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenCachedMessage)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What flagging a message costs the store: the change of its cached summary (the file follows in the
// background, one write per burst).
void BM_FlagCachedMessage(benchmark::State& state) {
  const std::string folder = sized_folder(state.range(0));
  bool value = true;
  for (auto _ : state) {
    cache::update("acc", folder, cache::flag_change({1}, "\\Flagged", value));
    value = !value;
  }
  cache::flush();
  state.counters["summaries"] = static_cast<double>(state.range(0));
}
// A change saves at most 2000 summaries: a larger file is cut at the first flag.
BENCHMARK(BM_FlagCachedMessage)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same two steps as the store made them before it kept copies: the whole folder file read and parsed for
// the summary, and read, parsed and written again for a flag.
void BM_OpenCachedMessageRereading(benchmark::State& state) {
  const std::string folder = sized_folder(state.range(0));
  for (auto _ : state) {
    std::optional<model::MessageSummary> summary;
    if (auto r = store::read_json<cache::FolderCache>(cache::folder_file("acc", folder)))
      for (auto& m : r->messages)
        if (m.uid == 1) summary = std::move(m);
    auto body = store::read_json<model::MessageDetail>(cache::body_file("acc", folder, 1));
    if (!summary || !body) state.SkipWithError("not cached");
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(body);
  }
  state.counters["summaries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenCachedMessageRereading)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FlagCachedMessageRereading(benchmark::State& state) {
  const std::string folder = "Reread" + sized_folder(state.range(0));
  const auto path = cache::folder_file("acc", folder);
  if (!store::write_file(
          path, *store::read_file(cache::folder_file("acc", "Size" + std::to_string(state.range(0)))),
          store::Sync::None))
    std::abort();
  bool value = true;
  for (auto _ : state) {
    auto r = store::read_json<cache::FolderCache>(path);
    if (!r) state.SkipWithError("not cached");
    cache::flag_change({1}, "\\Flagged", value)(r->messages);
    if (!store::write_json(path, *r, store::Sync::None)) state.SkipWithError("not written");
    value = !value;
  }
  state.counters["summaries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FlagCachedMessageRereading)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_LoadFolderCache(benchmark::State& state) {
  fill_folder();
  for (auto _ : state) {
    auto r = cache::load_folder("acc", "INBOX");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadFolderCache)->Unit(benchmark::kMillisecond);

void BM_ReadFolderCacheBytes(benchmark::State& state) {
  fill_folder();
  const fs::path file = cache::folder_file("acc", "INBOX");
  for (auto _ : state) {
    auto bytes = store::read_file(file);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_ReadFolderCacheBytes)->Unit(benchmark::kMillisecond);

void BM_Suggest(benchmark::State& state) {
  root();
  static bool filled = false;
  if (!filled) {
    filled = true;
    std::vector<model::Address> many;
    for (int i = 0; i < 5000; ++i)
      many.push_back(
          {"Person " + std::to_string(i) + " M\u00FCller", "person" + std::to_string(i) + "@example.org"});
    contacts::learn(many, 1, {});
  }
  for (auto _ : state) {
    auto got = contacts::suggest("m\u00FCl");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Suggest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
