// Records and their JSON forms: writing, reading from text and from parsed values, and the readers' messages.
#include <gtest/gtest.h>

#include "cache.h"
#include "model.h"

namespace {

TEST(ModelSmoke, DefaultSettingsWriteExactly) {
  EXPECT_EQ(json::write(model::Settings{}),
            "{\"theme\":\"system\",\"conversations\":true,\"autostart\":false,\"closeToTray\":true}");
  auto r = json::read<model::MessageRef>("{\"accountId\":\"a\",\"folder\":\"INBOX\",\"uid\":42}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (model::MessageRef{"a", "INBOX", 42}));
}

}  // namespace
