/*
 * Runs a table of texts through ParseRFC3339 and, where they parse, through FormatRFC3339, so one
 * row checks the moment, the fraction and the text written back. Rows that must be refused end at
 * the parse check.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RFC3339, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t unix;
    int nanos;
    // Not always the same as in: a tenth fraction digit is dropped and "-00:00" comes back as "Z".
    const char* out;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-12-05T10:00:00+02:00", true, 1796457600, 0, "2026-12-05T10:00:00+02:00"},
      {"2026-12-05T08:00:00.123456789Z", true, 1796457600, 123456789,
       "2026-12-05T08:00:00.123456789Z"},
      {"2026-12-05T08:00:00.1234567891-00:00", true, 1796457600, 123456789,
       "2026-12-05T08:00:00.123456789Z"},
      {"2024-02-29T00:00:00-05:30", true, 1709184600, 0, "2024-02-29T00:00:00-05:30"},
      {"0001-01-01T00:00:00Z", true, Timestamp::kZeroUnix, 0, "0001-01-01T00:00:00Z"},
      {"2026-02-29T00:00:00Z", false, 0, 0, ""},
      {"2026-12-05", false, 0, 0, ""},
      {"2026-12-05T10:00:00", false, 0, 0, ""},
      {"2026-12-05t10:00:00Z", false, 0, 0, ""},
      {"2026-12-05T24:00:00Z", false, 0, 0, ""},
      {"2026-12-05T10:00:60Z", false, 0, 0, ""},
      {"2026-12-05T10:00:00+0200", false, 0, 0, ""},
      {"2026-12-05T10:00:00.Z", false, 0, 0, ""},
      {"2026-12-05T10:00:00Zjunk", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT leaves the test on a mismatch, so a row that should parse and did not is never
    // dereferenced below.
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (!t) continue;
    EXPECT_EQ(t->unix, c.unix) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    auto s = FormatRFC3339(*t);
    ASSERT_TRUE(s) << c.in;
    EXPECT_EQ(*s, c.out);
  }
}

}  // namespace
}  // namespace qv
