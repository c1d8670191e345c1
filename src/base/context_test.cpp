#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CopiesShareTheCancellation) {
  Context a;
  Context b = a;
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(a.Wait(1ms));
  a.Cancel();
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(b.Err(), "context canceled");
  EXPECT_TRUE(b.Wait(0ns));
}

TEST(Context, CancelEndsAWaitEarly) {
  Context c;
  std::thread t([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  // The hang limit is generous; a cancelled wait returns long before it.
  EXPECT_TRUE(c.Wait(600s));
  t.join();
}

}  // namespace
}  // namespace qv
