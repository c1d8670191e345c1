#include <gtest/gtest.h>

#include "service/service.h"

namespace qv::service {
namespace {

TEST(WithPathLine, AddsOnce) {
  const std::string line = std::string(kPathLine) + "\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\n" + line},
      {"alias a=b", "alias a=b\n\n" + line},
      {"alias a=b\n", "alias a=b\n\n" + line},
      {"export PATH=~/.local/bin:$PATH\n", "export PATH=~/.local/bin:$PATH\n"},
      {"x\n\n" + line, "x\n\n" + line},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithPathLine(in), want) << in;
}

TEST(ParseVersionOutput, NameThenVersion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QuorValith 1.2.3\n", "1.2.3"},
      {"QuorValith v9.9.9", "9.9.9"},
      {"  QuorValith\t2.0.0 (linux)", "2.0.0"},
      {"quorvalith 1.2.3", ""},
      {"QuorValith", ""},
      {"", ""},
      {"Usage: quorvalith", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseVersionOutput(in), want) << in;
}

TEST(Record, RoundTripAndDamage) {
  const std::string h(64, 'a');
  std::vector<std::pair<std::string, std::string>> rec = {{"/a/quorvalith", h},
                                                          {"/b/quorvalith", std::string(64, '0')}};
  EXPECT_EQ(ParseRecord(EncodeRecord(rec)), rec);
  EXPECT_TRUE(ParseRecord("{").empty());
  EXPECT_TRUE(ParseRecord("[1]").empty());
  auto kept = ParseRecord(R"({"/x": 5, "/y": "ABC", "/z": ")" + h + "\"}");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, "/z");
}

}  // namespace
}  // namespace qv::service
