// A scratch data root for the tests of the data files: one fresh directory per test process, set as the data
// root once, emptied before each test and removed at exit.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"
#include "store/cache.h"
#include "store/store.h"

namespace scratch {

inline const std::filesystem::path& root() {
  return process_root("quenlor-store-test");
}

// Every file under `dir` (recursively), regular files only.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void write_raw(const std::filesystem::path& p, const std::string& bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  ::chmod(p.c_str(), mode);
}

inline std::string read_raw(const std::filesystem::path& p) {
  auto bytes = store::read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

// Gives each test an empty data root.
class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& dir = root();
    cache::flush();  // what an earlier test left on its way to the disk lands before the root is emptied
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(dir, ec))
      std::filesystem::remove_all(entry.path(), ec);
  }
  const std::filesystem::path& dir() const { return root(); }

  // Every written file has mode 0600 and no temporary file is left behind.
  void expect_clean_files(const std::filesystem::path& under) const {
    for (const auto& f : files_under(under)) {
      EXPECT_EQ(f.extension(), ".json") << "left behind: " << f;
      EXPECT_EQ(mode_of(f), 0600u) << f;
    }
  }
};

}  // namespace scratch
