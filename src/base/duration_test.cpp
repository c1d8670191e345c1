#include "base/duration.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},         {10s, "10s"},           {90s, "1m30s"},   {60s, "1m0s"},
      {1h, "1h0m0s"},     {3723s, "1h2m3s"},      {500ms, "500ms"}, {1500ms, "1.5s"},
      {1ns, "1ns"},       {2500ns, "2.5\u00b5s"}, {-10s, "-10s"},   {250ms, "250ms"},
      {1001ms, "1.001s"}, {100ms, "100ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace qv
