#include "termui/key.h"

#include <gtest/gtest.h>

namespace qv::termui {
namespace {

std::vector<std::string> names(std::string_view in, bool final = true) {
  std::vector<std::string> out;
  for (const auto& k : DecodeKeys(in, final).keys) out.push_back(k.String());
  return out;
}

using V = std::vector<std::string>;

TEST(DecodeKeys, NamesWhatTheScreensCompare) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"\x03", {"ctrl+c"}},
      {"\r", {"enter"}},
      {"\x1b", {"esc"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},  // SS3, application cursor keys
      {"\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end", "home", "end"}},
      {"\x1b[2~\x1b[3~", {"insert", "delete"}},
      {" ", {" "}},
      {"qk/+", {"q", "k", "/", "+"}},
      {"\x7f\x08\t\x1b[Z", {"backspace", "ctrl+h", "tab", "shift+tab"}},
      {"\x1b"
       "b",
       {"alt+b"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b[1;5A\x1b[1;3D\x1b[1;2C", {"ctrl+up", "alt+left", "shift+right"}},
      {"\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1b[99z", {"unknown"}},
      {std::string("\0\x1c", 2), {"ctrl+@", "ctrl+\\"}},
      {"é日", {"é", "日"}},
      {"\xff", {"\xef\xbf\xbd"}},  // an invalid byte is U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(DecodeKeys, OneReadCanHoldSeveralKeys) {
  EXPECT_EQ(names("\x1b[Bj \r\x03q"), (V{"down", "j", " ", "enter", "ctrl+c", "q"}));
}

TEST(DecodeKeys, AnIncompleteSequenceWaitsForTheNextRead) {
  struct Case {
    std::string in;
    size_t used;
  } cases[] = {
      {"a\x1b", 1},   // ESC alone: Alt or Escape is not known yet
      {"a\x1b[", 1},  // a CSI without its final byte
      {"\x1b[1;5", 0},     {"\x1bO", 0}, {"x\xe6\x97", 1},  // two bytes of a three-byte character
      {"\x1b[200~abc", 0},                                  // a paste without its end
      {"\x1b[20", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKeys(c.in, false).used, c.used) << testing::PrintToString(c.in);
    EXPECT_EQ(DecodeKeys(c.in, true).used, c.in.size()) << testing::PrintToString(c.in);
  }
  // Completed by the next read.
  std::string in = "\x1b[1;5";
  in += "B";
  EXPECT_EQ(names(in, false), V{"ctrl+down"});
  EXPECT_EQ(names("\xe6\x97\xa5", false), V{"日"});
}

TEST(DecodeKeys, APasteIsOneKeyThatNeverReadsAsAnother) {
  const std::string body = "q\x03\r\x1b[A\xffok";
  const auto d = DecodeKeys("x\x1b[200~" + body + "\x1b[201~y", false);
  ASSERT_EQ(d.keys.size(), 3u);
  EXPECT_EQ(d.keys[0].String(), "x");
  EXPECT_TRUE(d.keys[1].paste);
  EXPECT_EQ(d.keys[1].type, KeyType::Runes);
  EXPECT_EQ(d.keys[1].text, "q\x03\r\x1b[A\xef\xbf\xbdok");
  EXPECT_EQ(d.keys[1].String(), "[" + d.keys[1].text + "]");
  EXPECT_EQ(d.keys[2].String(), "y");

  std::string big = "\x1b[200~" + std::string(10000, 'a') + "\x1b[201~";
  const auto b = DecodeKeys(big, false);
  ASSERT_EQ(b.keys.size(), 1u);
  EXPECT_EQ(b.keys[0].text.size(), 10000u);
  EXPECT_TRUE(PasteStarted("\x1b[200~abc"));
  EXPECT_FALSE(PasteStarted("\x1b[A"));
}

}  // namespace
}  // namespace qv::termui
