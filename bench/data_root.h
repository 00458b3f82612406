// The benchmarks' data root: a fresh "quenlor-bench-XXXXXX" directory under the temporary directory, made the
// store's root, and removed when the run ends.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/store.h"

namespace benchroot {

// The directory this run made; empty until then.
inline std::string& made() {
  static std::string dir;
  return dir;
}

// Makes the directory and sets it as the store's root; false when no directory could be made.
inline bool make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  made() = tmpl;
  store::ROOT.set(tmpl);
  return true;
}

inline void remove() {
  if (made().empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(made(), ec);
}

// A benchmark program's main: runs the benchmarks asked for, then removes the directory.
inline int run_all(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove();
  return 0;
}

}  // namespace benchroot
