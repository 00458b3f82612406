// The operation state and the filter that hides messages a queued operation is moving away.
#include <gtest/gtest.h>

#include "mail/ops.h"

namespace {

// Builds a summary in account "acc"; only the folder and UID vary, which is all a hidden reference
// is matched on.
model::MessageSummary summary(std::string folder, std::uint32_t uid) {
  model::MessageSummary s;
  s.account_id = "acc";
  s.folder = std::move(folder);
  s.uid = uid;
  return s;
}

// Lists UIDs from `count` down to 1, newest first, while `total` is set on its own: page_of(120,
// 50) holds UIDs 50..1 but claims 120 messages. has_more is set so the tests can check the filter
// keeps it.
model::MessagePage page_of(std::uint32_t total, std::uint32_t count) {
  model::MessagePage p;
  p.folder = "INBOX";
  p.total = total;
  p.has_more = true;
  for (std::uint32_t uid = count; uid >= 1; --uid) p.messages.push_back(summary("INBOX", uid));
  return p;
}

// Adds the references to the shared hidden set; earlier calls' entries stay, so a second call adds
// to the first.
void hide(std::vector<model::MessageRef> refs) {
  ops::with_state([&](ops::State& s) { s.hidden.insert(refs.begin(), refs.end()); });
}

class OpsState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state and RUNNING are shared by every test, so each test starts from an empty state and
    // no running operation.
    ops::with_state([](ops::State& s) { s = ops::State{}; });
    ops::RUNNING = 0;
  }
};

}  // namespace

TEST_F(OpsState, NothingHiddenLeavesThePageAsItIs) {
  const auto before = page_of(120, 50);
  EXPECT_EQ(ops::hide_leaving(before), before);
}

TEST_F(OpsState, HiddenMessagesLeaveThePageAndTheTotal) {
  hide({{"acc", "INBOX", 50},
        {"acc", "INBOX", 7},
        {"acc", "INBOX", 1},
        {"acc", "Other", 2},
        {"acc", "inbox", 3},
        {"other", "INBOX", 4}});
  // Three of the six references match exactly (UIDs 50, 7, 1), so 50 - 3 = 47 messages remain and
  // the total drops from 120 to 117.
  auto p = ops::hide_leaving(page_of(120, 50));
  ASSERT_EQ(p.messages.size(), 47u);
  EXPECT_EQ(p.total, 117u);
  EXPECT_EQ(p.messages.front().uid, 49u);
  EXPECT_EQ(p.messages.back().uid, 2u);
  // Only an exact reference hides: folder letter case and account matter.
  EXPECT_EQ(p.messages[44].uid, 4u);  // 49..8, 6, 5, 4
  EXPECT_TRUE(p.has_more);
  EXPECT_EQ(p.folder, "INBOX");

  // A total smaller than the number hidden saturates at 0.
  hide({{"acc", "INBOX", 2}, {"acc", "INBOX", 3}});
  // UID 1 is still hidden from the first call, so UIDs 3, 2 and 1 all go, and the total of 2 would
  // drop by 3.
  auto small = ops::hide_leaving(page_of(2, 3));
  EXPECT_TRUE(small.messages.empty());
  EXPECT_EQ(small.total, 0u);
}

// Idle needs both conditions: no pending operation in the state and RUNNING at zero.
TEST_F(OpsState, IdleOnlyWithNothingPendingOrRunning) {
  EXPECT_TRUE(ops::idle());
  ops::with_state([](ops::State& s) {
    s.pending.emplace(
        "id",
        ops::Pending{ops::Op{ops::Op::Bulk{{}, model::BulkAction::of(model::BulkAction::Kind::Delete)}}, {}});
  });
  EXPECT_FALSE(ops::idle());
  ops::with_state([](ops::State& s) { s.pending.clear(); });
  ops::RUNNING = 1;
  EXPECT_FALSE(ops::idle());
  ops::RUNNING = 0;
  EXPECT_TRUE(ops::idle());
}
