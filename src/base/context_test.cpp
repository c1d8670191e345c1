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
  EXPECT_TRUE(b.Reason().Is(ErrCanceled));
  EXPECT_TRUE(b.Wait(0ns));
  EXPECT_TRUE(b.Token().stop_requested());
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

TEST(Context, TheEarlierDeadlineWins) {
  Context none;
  EXPECT_EQ(none.WithTimeout(0s).Deadline(), std::nullopt);
  Context hour = none.WithTimeout(1h);
  EXPECT_EQ(hour.WithTimeout(2h).Deadline(), hour.Deadline());
  EXPECT_LT(*hour.WithTimeout(1min).Deadline(), *hour.Deadline());
  EXPECT_FALSE(hour.Done());

  Context past = none.WithDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), "context deadline exceeded");
  EXPECT_TRUE(past.Reason().Is(ErrDeadlineExceeded));
  past.Wait();  // returns at once
  EXPECT_TRUE(none.WithTimeout(10ms).Wait(600s));
  EXPECT_FALSE(none.Done());  // a deadline on a copy leaves the original running
  // A deadline shares the cancellation.
  hour.Cancel();
  EXPECT_TRUE(none.Done());
}

TEST(Context, ChildrenEndWithTheirParentsNotTheOtherWay) {
  Context parent;
  Context child = parent.Child();
  Context grandChild = child.Child();
  child = Context();  // the link holds while the grandchild lives
  EXPECT_FALSE(grandChild.Done());
  std::thread waiter([grandChild] { grandChild.Wait(); });
  parent.Cancel();
  waiter.join();
  EXPECT_TRUE(grandChild.Reason().Is(ErrCanceled));

  Context a, b;
  Context either = a.Either(b.WithTimeout(1h));
  EXPECT_TRUE(either.Deadline().has_value());
  either.Cancel();
  EXPECT_FALSE(a.Done());
  EXPECT_FALSE(b.Done());
  Context other = a.Either(b);
  b.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(a.Done());

  Context leftover;
  {
    CancelScope scope(a);
    leftover = scope.Get();
    EXPECT_FALSE(leftover.Done());
  }
  EXPECT_TRUE(leftover.Done());  // a scope cancels when it goes
  EXPECT_FALSE(a.Done());
}

}  // namespace
}  // namespace qv
