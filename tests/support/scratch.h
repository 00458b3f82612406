// Scratch data roots for tests: a fresh 0700 directory under the temporary directory, made the store's root.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace scratch {

// A fresh directory "<prefix>-XXXXXX" under the temporary directory, made the store's root. Empty when no
// directory could be made.
inline std::filesystem::path new_root(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  std::filesystem::path p(tmpl);
  store::ROOT.set(p);
  return p;
}

// Removes `dir` with everything in it when the process exits. The list is never destroyed, so the removal can
// run whenever the exit handlers do.
inline void remove_at_exit(const std::filesystem::path& dir) {
  static auto* dirs = new std::vector<std::filesystem::path>;
  static const bool registered = [] {
    std::atexit([] {
      for (const auto& d : *dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
    return true;
  }();
  (void)registered;
  dirs->push_back(dir);
}

// One data root for the whole test process, made on first use and removed at exit. The first caller's prefix
// names it.
inline const std::filesystem::path& process_root(const std::string& prefix = "quenlor-test") {
  static const std::filesystem::path dir = [&] {
    std::filesystem::path p = new_root(prefix);
    if (p.empty()) std::abort();
    remove_at_exit(p);
    return p;
  }();
  return dir;
}

}  // namespace scratch
