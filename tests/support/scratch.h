// Scratch data roots for tests: a fresh 0700 directory under the temporary directory, made the store's root.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store.h"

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

// One data root for the whole test process, made on first use and removed at exit. The first caller's prefix
// names it. The removal is registered only once the path is complete: a function registered while a static is
// still being made runs after that static is destroyed.
inline const std::filesystem::path& process_root(const std::string& prefix = "quenlor-test") {
  static const std::filesystem::path dir = [&] {
    std::filesystem::path p = new_root(prefix);
    if (p.empty()) std::abort();
    return p;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)removed_at_exit;
  return dir;
}

}  // namespace scratch
