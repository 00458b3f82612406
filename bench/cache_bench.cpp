// Reading a folder cache of 2,000 summaries (what a cache-only message list answers from) against reading the
// same file's bytes, and a suggestion over an address book of 5,000 contacts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

void fill_folder() {
  static bool done = false;
  if (done) return;
  done = true;
  root();
  cache::FolderCache r{1, 2000, {}, 2000, false};
  for (std::uint32_t uid = 2000; uid >= 1; --uid) {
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
  cache::save_folder("acc", "INBOX", r);
}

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
