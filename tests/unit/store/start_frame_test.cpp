#include "store/start_frame.h"

#include <gtest/gtest.h>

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
  start_frame::forget();
  EXPECT_FALSE(start_frame::load(R"({"width":1360,"theme":"light"})"));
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

}  // namespace
