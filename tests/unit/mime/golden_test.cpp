// Every message of tests/fixtures/mime/*.eml gives the reader's view stored beside it as <name>.json, byte
// for byte. QUENLOR_UPDATE_GOLDEN=1 rewrites the .json files (review the diff before committing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mime/mime.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, because directory_iterator gives no fixed order and the test should run the files in the
// same order everywhere.
std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(QUENLOR_FIXTURES) / "mime"))
    if (e.path().extension() == ".eml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MimeGolden, FixturesGiveTheStoredDetail) {
  // Any value counts, even "0"; only a missing variable leaves compare mode.
  const bool update = std::getenv("QUENLOR_UPDATE_GOLDEN") != nullptr;
  const auto files = fixtures();
  // Requiring at least eight files makes an empty or wrong fixture directory fail instead of
  // passing with nothing checked.
  ASSERT_GE(files.size(), 8u);
  for (const auto& eml : files) {
    SCOPED_TRACE(eml.filename().string());
    auto msg = mime::parse(slurp(eml));
    ASSERT_TRUE(msg.ok());
    const auto d = mime::detail(model::MessageRef{"acc", "INBOX", 7}, *msg, {"\\flagged", "\\seen"});
    // The stored file ends in a newline, so one is appended before comparing.
    const std::string got = json::write(d) + "\n";
    fs::path golden = eml;
    golden.replace_extension(".json");
    if (update) {
      // In update mode the file is rewritten and this fixture's checks are skipped.
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    ASSERT_TRUE(fs::exists(golden));
    EXPECT_EQ(got, slurp(golden));

    // The reader's numbering and the attachment commands' numbering are the same.
    const auto all = mime::all_attachments(*msg);
    for (const auto& info : d.attachments) {
      ASSERT_LT(info.index, all.size());
      EXPECT_EQ(all[info.index].filename, info.filename);
      EXPECT_EQ(all[info.index].size, info.size);
      auto a = mime::attachment(*msg, info.index);
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a->filename, info.filename);
      EXPECT_EQ(a->content_type, info.content_type);
      EXPECT_EQ(a->data.size(), info.size);
    }
    // One past the last number must fail.
    EXPECT_FALSE(mime::attachment(*msg, all.size()).ok());
  }
}

// The runtime reads messages on several threads at once: each thread its own messages, the same results.
TEST(MimeGolden, ThreadsReadAndBuildSideBySide) {
  // The expected JSON is computed on this thread before any worker starts, so the workers only
  // read cases.
  std::vector<std::pair<std::string, std::string>> cases;  // raw, expected JSON
  for (const auto& eml : fixtures()) {
    std::string raw = slurp(eml);
    auto msg = mime::parse(raw);
    ASSERT_TRUE(msg.ok());
    cases.emplace_back(raw, json::write(mime::detail(model::MessageRef{"acc", "INBOX", 7}, *msg, {})));
  }
  // Each thread counts only in its own slot, so no counter is shared between threads.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        for (const auto& [raw, want] : cases) {
          auto msg = mime::parse(raw);
          if (!msg || json::write(mime::detail(model::MessageRef{"acc", "INBOX", 7}, *msg, {})) != want)
            ++failures[t];
        }
        model::Draft d;
        d.subject = "Grüße";
        d.to = {"a@b.c"};
        auto built =
            mime::build(d, model::Identity{"Ä", "x@y.z"}, {{"f.bin", "application/zip", "zz"}}, false);
        if (!built || !mime::parse(*built)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
