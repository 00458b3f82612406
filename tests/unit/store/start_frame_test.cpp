#include "store/start_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store_scratch.h"

namespace {

using Frame = scratch::Root;

start_frame::Picture picture(std::uint32_t width, std::uint32_t height) {
  start_frame::Picture p;
  p.width = width;
  p.height = height;
  p.stride = width * 4;
  for (std::uint32_t i = 0; i < p.stride * height; ++i) p.pixels.push_back(static_cast<char>(i * 7));
  return p;
}

TEST_F(Frame, KeptPrivatelyAndGivenBackOnlyForTheSameKey) {
  const auto p = picture(3, 2);
  ASSERT_TRUE(start_frame::save(R"({"width":1360,"theme":"light"})", p));
  EXPECT_EQ(scratch::mode_of(start_frame::path()), 0600u);
  auto back = start_frame::load(R"({"width":1360,"theme":"light"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->stride, 12u);
  EXPECT_EQ(back->pixels, p.pixels);
  // Anything the picture depends on that differs: nothing.
  EXPECT_FALSE(start_frame::load(R"({"width":1360,"theme":"dark"})"));
  EXPECT_FALSE(start_frame::load(""));
  // What it was kept for is told all the same.
  EXPECT_EQ(start_frame::kept_key(), R"({"width":1360,"theme":"light"})");
  start_frame::forget();
  EXPECT_FALSE(start_frame::load(R"({"width":1360,"theme":"light"})"));
  EXPECT_FALSE(start_frame::kept_key());
}

// A picture taken before its removal (an account went) arrives at the disk after it: it is not kept. A
// discard (the picture no longer shows the next start's screen) does not stop a newer picture.
TEST_F(Frame, APictureTakenBeforeARemovalIsNotKeptAfterIt) {
  const auto p = picture(2, 2);
  const auto taken = start_frame::removals();
  start_frame::forget();
  ASSERT_TRUE(start_frame::save("k", p, taken));
  EXPECT_FALSE(std::filesystem::exists(start_frame::path()));
  ASSERT_TRUE(start_frame::save("k", p, start_frame::removals()));
  start_frame::discard();
  EXPECT_FALSE(std::filesystem::exists(start_frame::path()));
  ASSERT_TRUE(start_frame::save("k", p, start_frame::removals()));
  EXPECT_TRUE(start_frame::load("k"));
}

TEST_F(Frame, DamagedFilesAndInconsistentPicturesAreRefused) {
  const std::string key = "k";
  const std::string good = start_frame::encode(key, picture(2, 2));
  ASSERT_TRUE(start_frame::decode(good, key));
  const std::string damaged[] = {
      good.substr(0, good.size() - 1),            // cut short
      good + "x",                                 // longer than its sizes
      "quenlor-start-frame 2" + good.substr(21),  // another version
      good.substr(0, good.find("\n2 2 8\n")) + "\n2 2 4\n" +
          good.substr(good.find("\n2 2 8\n") + 7),  // stride below width
      good.substr(0, good.find("\n2 2 8\n")) + "\n2 x 8\n" + good.substr(good.find("\n2 2 8\n") + 7),
      "",
  };
  for (const auto& bytes : damaged) EXPECT_FALSE(start_frame::decode(bytes, key)) << bytes.substr(0, 40);

  auto odd = picture(2, 2);
  odd.pixels.pop_back();
  EXPECT_FALSE(start_frame::save(key, odd));
  EXPECT_FALSE(start_frame::save("two\nlines", picture(2, 2)));
  EXPECT_FALSE(start_frame::save(key, picture(0, 0)));
}

// What stands in the picture's place is read only as a regular file of the size its header gives: none of
// these may hold the start (a pipe would block the open, a device or a sparse file would be read for ever).
TEST_F(Frame, OnlyARegularFileOfItsHeadersSizeIsRead) {
  const std::string key = "k";
  const std::string good = start_frame::encode(key, picture(2, 2));
  const auto place = start_frame::path();
  const auto beside = place.parent_path() / "elsewhere.bin";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
      {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", place); }},
      {"a link to a good picture",
       [&] {
         scratch::write_raw(beside, good, 0600);
         std::filesystem::create_symlink(beside, place);
       }},
      {"a sparse file of 8 GiB behind a good header",
       [&] {
         scratch::write_raw(place, good, 0600);
         ASSERT_EQ(::truncate(place.c_str(), off_t{8} << 30), 0);
       }},
      {"a header that claims the largest picture",
       [&] {
         scratch::write_raw(place,
                            start_frame::encode(key, picture(2, 2))
                                .replace(good.find("\n2 2 8\n"), 7, "\n16384 16384 65536\n"),
                            0600);
       }},
      {"a folder", [&] { std::filesystem::create_directories(place); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(place);
    std::filesystem::remove(beside);
    std::filesystem::create_directories(place.parent_path());
    c.make();
    EXPECT_FALSE(start_frame::load(key));
  }
  std::filesystem::remove_all(place);
  scratch::write_raw(place, good, 0600);
  EXPECT_TRUE(start_frame::load(key));
}

}  // namespace
