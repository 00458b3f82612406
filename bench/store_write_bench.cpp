// The cost of a draft autosave: the durable replace that drafts::save makes (bytes synced before the rename,
// the folder after it) against the same replace without the syncs (what every save cost before). Run it on
// the file system that holds the data directory: on tmpfs a sync costs nothing. The directory is QM_BENCH_DIR
// when set, else the system's temporary directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/drafts.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

const fs::path& root() {
  static const fs::path dir = [] {
    const char* base = std::getenv("QM_BENCH_DIR");
    std::string tmpl =
        ((base && *base ? fs::path(base) : fs::temp_directory_path()) / "store-write-bench-XXXXXX").string();
    fs::path p = ::mkdtemp(tmpl.data());
    store::ROOT.set(p);
    return p;
  }();
  return dir;
}

// A draft as the composer saves it while the user types: three recipients, a subject and a few paragraphs.
model::Draft typical_draft() {
  model::Draft d;
  d.id = "5b0e6a4c-2f8d-4c1e-9a57-3d2b1c0f8e61";
  d.account_id = "3f0c2a44-8f0e-4f43-9d55-1d7c2b1a0e11";
  d.from = "me@example.org";
  d.to = {"Bea Beispiel <bea@example.org>", "team@example.org"};
  d.cc = {"Chef <chef@example.org>"};
  d.subject = "Re: Angebot f\u00fcr das Projekt";
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "Hallo zusammen, hier ist der n\u00e4chste Stand zum Angebot, Absatz " + std::to_string(i) +
            ", mit ein paar Zeilen Text dazu.\n";
  d.text = text;
  d.html = "<p>" + text + "</p>";
  return d;
}

void BM_DraftAutosaveDurable(benchmark::State& state) {
  root();
  const model::Draft d = typical_draft();
  for (auto _ : state) {
    auto r = drafts::save(d);
    if (!r) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_DraftAutosaveDurable)->Unit(benchmark::kMicrosecond);

void BM_DraftAutosaveRenameOnly(benchmark::State& state) {
  root();
  const model::Draft d = typical_draft();
  const fs::path file = drafts::file(d.id + "-plain");
  for (auto _ : state) {
    auto r = store::write_json(file, d, store::Sync::None);
    if (!r) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_DraftAutosaveRenameOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root(), ec);
  return 0;
}
