#include "localapi/hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "localapi/errors.h"

namespace qv::localapi {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HubTest, PublishAllNeedsEverySubscriberToTakeTheEvent) {
  Hub hub;
  EXPECT_FALSE(hub.PublishAll("status"));

  auto [slow, cancelSlow] = hub.Subscribe();
  auto [fast, cancelFast] = hub.Subscribe();
  EXPECT_EQ(hub.Subscribers(), 2);
  for (size_t i = 0; i < Queue::kCapacity; ++i) EXPECT_TRUE(hub.PublishAll("n", Json(i)));
  Event e;
  for (size_t i = 0; i < Queue::kCapacity; ++i) {
    ASSERT_EQ(fast->Next(&e, Clock::now()), Queue::Wait::Event);
  }
  // The slow queue is full: it misses the event, the other still receives it.
  EXPECT_FALSE(hub.PublishAll("alert", Json{{"title", "x"}}));
  ASSERT_EQ(fast->Next(&e, Clock::now()), Queue::Wait::Event);
  EXPECT_EQ(e.Type, "alert");
  EXPECT_EQ(DumpJson(ToJson(e)), R"({"type":"alert","data":{"title":"x"}})");
  // The slow one keeps its first 64 in order.
  ASSERT_EQ(slow->Next(&e, Clock::now()), Queue::Wait::Event);
  EXPECT_EQ(*e.Data, Json(0));
  cancelSlow();
  cancelFast();
}

TEST(HubTest, CancelIsIdempotentAndQueuedEventsDrainFirst) {
  Hub hub;
  auto [q, cancel] = hub.Subscribe();
  hub.Publish("status");
  hub.Publish("activity.updated");
  cancel();
  cancel();
  EXPECT_EQ(hub.Subscribers(), 0);
  hub.Publish("lost");
  Event e;
  ASSERT_EQ(q->Next(&e, Clock::now()), Queue::Wait::Event);
  EXPECT_EQ(DumpJson(ToJson(e)), R"({"type":"status"})");
  ASSERT_EQ(q->Next(&e, Clock::now()), Queue::Wait::Event);
  EXPECT_EQ(e.Type, "activity.updated");
  EXPECT_EQ(q->Next(&e, Clock::now() + std::chrono::seconds(5)), Queue::Wait::Closed);
}

TEST(HubTest, EveryPublisherThreadIsServedWithoutBlocking) {
  Hub hub;
  auto [q, cancel] = hub.Subscribe();
  std::vector<std::thread> pubs;
  for (int t = 0; t < 4; ++t) {
    pubs.emplace_back([&hub] {
      for (int i = 0; i < 1000; ++i) hub.Publish("scan.progress");
    });
  }
  for (auto& t : pubs) t.join();
  int got = 0;
  Event e;
  while (q->Next(&e, Clock::now()) == Queue::Wait::Event) ++got;
  EXPECT_EQ(got, static_cast<int>(Queue::kCapacity));
  cancel();
}

TEST(ErrorsTest, KindsOfNotFoundReadAndMatchAsSuch) {
  Error secret = MakeError(ErrSecretFile);
  EXPECT_EQ(secret.Text(), "not found: file holds passwords or tokens");
  EXPECT_TRUE(secret.Is(ErrSecretFile));
  EXPECT_TRUE(IsNotFound(secret));
  EXPECT_TRUE(IsNotFound(MakeError(ErrNotThisRun)));
  EXPECT_EQ(MakeError(ErrNotThisRun).Text(),
            "not found: alert is from before the guard last started");
  EXPECT_FALSE(IsNotFound(MakeError(ErrBusy)));
  EXPECT_EQ(MakeError(ErrBusy).Text(), "another confirmation is open; try again shortly");
}

}  // namespace
}  // namespace qv::localapi
