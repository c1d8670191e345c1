#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace qv {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwns) {
  struct Case {
    const char* name;
    void (*act)(UniqueFd&);
    bool stillOpen;  // the first descriptor after act and the holder's end
  };
  const Case cases[] = {
      {"scope end", [](UniqueFd&) {}, false},
      {"close", [](UniqueFd& f) { f.Close(); }, false},
      {"reset to another", [](UniqueFd& f) { f.Reset(openNull()); }, false},
      {"release", [](UniqueFd& f) { f.Release(); }, true},
      {"move out", [](UniqueFd& f) { UniqueFd other(std::move(f)); }, false},
  };
  for (const auto& c : cases) {
    int raw = openNull();
    ASSERT_GE(raw, 0);
    {
      UniqueFd f(raw);
      EXPECT_TRUE(f.Valid()) << c.name;
      c.act(f);
    }
    EXPECT_EQ(isOpen(raw), c.stillOpen) << c.name;
    if (c.stillOpen) ::close(raw);
  }
}

TEST(UniqueFd, MoveHandsOver) {
  int raw = openNull();
  UniqueFd a(raw);
  UniqueFd b;
  EXPECT_FALSE(b.Valid());
  EXPECT_EQ(b.Get(), -1);
  b = std::move(a);
  EXPECT_FALSE(a.Valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.Get(), raw);
  b.Reset(raw);  // the same descriptor again stays open
  EXPECT_TRUE(isOpen(raw));
}

}  // namespace
}  // namespace qv
