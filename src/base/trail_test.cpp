/*
 * Follows two nested scopes on one thread and checks which trail each read lands in, what Take
 * returns and when Unsure turns true.
 */
#include "base/trail.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

TEST(Trail, NotesOnlyWhereInstalledAndRestoresTheOuterOne) {
  Trail outer, inner;
  NoteRead("/nowhere");  // no trail yet
  {
    TrailScope a(&outer);
    EXPECT_TRUE(Noting());
    NoteRead("/p/b");
    {
      TrailScope b(&inner);
      NoteRead("/p", "x");
      NoteRead("/p/", "y");
      // Joined at once, so the read is over before inner is examined; the new thread has no trail
      // of its own.
      std::thread([] { NoteRead("/other-thread"); }).join();
    }
    NoteRead("/p/a");
    NoteRead("/p/b");
  }
  EXPECT_FALSE(Noting());
  EXPECT_EQ(outer.Take(), (std::vector<std::string>{"/p/a", "/p/b"}));
  EXPECT_EQ(inner.Take(), (std::vector<std::string>{"/p/x", "/p/y"}));
  EXPECT_TRUE(outer.Take().empty());
  EXPECT_FALSE(outer.Unsure());
  {
    TrailScope a(&outer);
    NoteRead("relative/name");
  }
  EXPECT_TRUE(outer.Unsure());
}

}  // namespace
}  // namespace qv
