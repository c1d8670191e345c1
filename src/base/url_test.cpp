/*
 * Feeds the same inputs to PathEscape and QueryEscape, so each row shows where they agree and
 * where they part: over the space and over "$&+:=@", which only the path form keeps.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(URLEscape, PathSegmentAndQueryComponent) {
  const struct {
    std::string in, path, query;
  } cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"x;y,z?q#f", "x%3By%2Cz%3Fq%23f", "x%3By%2Cz%3Fq%23f"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"%", "%25", "%25"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace qv
