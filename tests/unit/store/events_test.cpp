#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/events.h"

namespace {

model::MailEvent new_mail(std::string account) {
  return model::MailEvent{model::MailEvent::NewMail{std::move(account), "INBOX"}};
}

// The whole life of the two process-wide slots, in one process: before, at and after init.
TEST(Events, SinksAreInstalledOnceAndEventsWithoutASinkAreLost) {
  // Nothing installed: both calls return normally and the values are gone.
  events::emit(new_mail("early"));
  events::notify("early", {model::MessageSummary{}});

  // The sinks outlive the test (the slots keep them for the process): their state is static.
  static std::mutex m;
  static std::vector<model::MailEvent> emitted;
  static std::vector<std::pair<std::string, std::size_t>> notified;
  events::init(
      [](model::MailEvent e) {
        std::lock_guard l(m);
        emitted.push_back(std::move(e));
      },
      [](std::string id, std::vector<model::MessageSummary> s) {
        std::lock_guard l(m);
        notified.emplace_back(std::move(id), s.size());
      });
  EXPECT_TRUE(emitted.empty());  // the early event is not delivered late
  EXPECT_TRUE(notified.empty());

  // A second init changes nothing; its sinks are destroyed without being called.
  auto token = std::make_shared<int>(0);
  static std::atomic<int> second_calls{0};
  events::init([token](model::MailEvent) { ++second_calls; },
               [token](std::string, std::vector<model::MessageSummary>) { ++second_calls; });
  EXPECT_EQ(token.use_count(), 1);

  events::emit(new_mail("a1"));
  events::notify("a1", {});  // an empty list still reaches the sink
  events::notify("a2", std::vector<model::MessageSummary>(3));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], new_mail("a1"));
  EXPECT_EQ(notified, (std::vector<std::pair<std::string, std::size_t>>{{"a1", 0}, {"a2", 3}}));

  // Callable from several threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) events::emit(new_mail("t"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(emitted.size(), 1001u);
  EXPECT_EQ(second_calls, 0);
}

TEST(EventsSlot, SlotsAreFilledIndependentlyAndOnlyOnce) {
  // Filled slots keep their sink for the process, so these live as long.
  static events::Slot<events::EmitSink> a;
  static events::Slot<events::NotifySink> b;
  EXPECT_EQ(a.get(), nullptr);
  static int first = 0, second = 0;
  EXPECT_TRUE(a.fill([](model::MailEvent) { ++first; }));
  EXPECT_FALSE(a.fill([](model::MailEvent) { ++second; }));
  (*a.get())(new_mail("x"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // The other slot is still empty and can be filled later.
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_TRUE(b.fill([](std::string, std::vector<model::MessageSummary>) {}));
}

}  // namespace
