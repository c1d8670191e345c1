#include "osv/cvss.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/temp_home.h"

namespace qv::osv {
namespace {

std::optional<double> Score(const std::string& vector) {
  if (vector.starts_with("CVSS:4.0/")) return CVSS4Score(vector);
  return CVSS3Score(vector);
}

// Every vector of the table, scored once by an established calculator
// (tools/cvss_table.sh), scores the same here.
TEST(CVSS, MatchesTheReferenceTable) {
  std::string table = testing::ReadFile(testing::SourceDir() / "src/osv/testdata/cvss_scores.tsv");
  ASSERT_FALSE(table.empty());
  std::istringstream in(table);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string vector = line.substr(0, tab);
    double want = std::stod(line.substr(tab + 1));
    std::optional<double> got = Score(vector);
    ASSERT_TRUE(got.has_value()) << vector;
    EXPECT_DOUBLE_EQ(*got, want) << vector;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

TEST(CVSS, RoundingEdges) {
  struct Case {
    std::string vector;
    double want;
  } cases[] = {
      // 3.1 rounds an integer form, so floating-point noise does not add a tenth.
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 9.8},
      {"CVSS:3.1/AV:L/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H", 7.8},
      {"CVSS:3.1/AV:N/AC:H/PR:N/UI:N/S:U/C:H/I:H/A:H", 8.1},
      {"CVSS:3.1/AV:N/AC:L/PR:L/UI:N/S:U/C:H/I:N/A:N", 6.5},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:C/C:H/I:H/A:H", 10.0},
      {"CVSS:3.0/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:N", 0.0},
      {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N", 9.3},
      {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:N/VI:N/VA:N/SC:N/SI:N/SA:N", 0.0},
  };
  for (const auto& c : cases) {
    auto got = Score(c.vector);
    ASSERT_TRUE(got.has_value()) << c.vector;
    EXPECT_DOUBLE_EQ(*got, c.want) << c.vector;
  }
}

TEST(CVSS, VectorsThatDoNotParse) {
  for (const char* v : {
           "", "CVSS:3.1", "CVSS:3.1/",
           "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H",           // A missing
           "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H/",      // empty part
           "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H/A:L",   // twice
           "CVSS:3.1/AV:Q/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H",       // no such value
           "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H/ZZ:X",  // no such metric
           "CVSS:3.1/AV:NN/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H",
           "CVSS:3.2/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "AV:N/AC:L/Au:N/C:P/I:P/A:P",
           "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N",
           "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:S/SA:N",  // S only as MSI
       }) {
    EXPECT_FALSE(Score(v).has_value()) << v;
  }
  EXPECT_FALSE(CVSS4Score("CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H").has_value());
  EXPECT_FALSE(CVSS3Score("CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N"));
}

}  // namespace
}  // namespace qv::osv
