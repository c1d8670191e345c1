#include <gtest/gtest.h>

#include "termui/spinner.h"
#include "termui/text.h"
#include "termui/textinput.h"

namespace qv::termui {
namespace {

Msg key(std::string_view bytes) {
  auto d = DecodeKeys(bytes, true);
  EXPECT_EQ(d.keys.size(), 1u);
  return KeyMsg{d.keys.at(0)};
}

Msg typed(std::string text) {
  Key k;
  k.type = KeyType::Runes;
  k.text = std::move(text);
  return KeyMsg{k};
}

Msg pasted(std::string text) {
  Key k;
  k.type = KeyType::Runes;
  k.text = std::move(text);
  k.paste = true;
  return KeyMsg{k};
}

TEST(TextInput, EditingKeys) {
  TextInput t;
  EXPECT_TRUE(t.Focus());
  for (const char* c : {"h", "e", "l", "o"}) t.Update(typed(c));
  t.Update(key("\x1b[D"));  // left
  t.Update(typed("l"));
  EXPECT_EQ(t.Value(), "hello");
  t.Update(key("\x01"));     // ctrl+a
  t.Update(key("\x1b[3~"));  // delete
  EXPECT_EQ(t.Value(), "ello");
  t.Update(key("\x05"));  // ctrl+e
  t.Update(typed(" "));
  t.Update(pasted("wor\nld\t!"));  // line ends and tabs of a paste are dropped
  EXPECT_EQ(t.Value(), "ello world!");
  t.Update(key("\x17"));  // ctrl+w
  EXPECT_EQ(t.Value(), "ello ");
  t.Update(key("\x7f"));
  EXPECT_EQ(t.Value(), "ello");
  t.Update(key("\x15"));  // ctrl+u
  EXPECT_EQ(t.Value(), "");
  t.Update(typed("ab"));
  t.Update(key("\x1b[H"));
  t.Update(key("\x0b"));  // ctrl+k
  EXPECT_EQ(t.Value(), "");
}

TEST(TextInput, IgnoresKeysWithoutFocus) {
  TextInput t;
  EXPECT_FALSE(t.Update(typed("x")));
  EXPECT_EQ(t.Value(), "");
  t.Focus();
  t.Blur();
  t.Update(typed("x"));
  EXPECT_EQ(t.Value(), "");
}

TEST(TextInput, MaskPlaceholderAndCursor) {
  TextInput t;
  t.Prompt = "  Token: ";
  t.Placeholder = "paste the token here";
  t.Mask = '*';
  EXPECT_EQ(t.View(80), "  Token: \x1b[2mp\x1b[0m\x1b[2maste the token here\x1b[0m");
  t.Focus();
  EXPECT_EQ(t.View(80), "  Token: \x1b[7mp\x1b[0m\x1b[2maste the token here\x1b[0m");
  t.Update(pasted("ghp_secret"));
  EXPECT_EQ(t.View(80), "  Token: **********\x1b[7m \x1b[0m");
  EXPECT_EQ(t.Value(), "ghp_secret");
  // Blinking hides the cursor, a key shows it again.
  const auto blink = t.Focus();
  ASSERT_EQ(blink.kind(), Cmd::Kind::Tick);
  t.Update(blink.fn()());
  EXPECT_EQ(t.View(80), "  Token: ********** ");
}

TEST(TextInput, ALongValueShowsAWindowAroundTheCursor) {
  TextInput t;
  t.Prompt = "> ";
  t.Focus();
  t.Update(pasted(std::string(10000, 'x') + "END"));
  EXPECT_EQ(t.Value().size(), 10003u);
  for (int w : {3, 10, 40, 200}) {
    const std::string v = t.View(w);
    EXPECT_LE(Width(v), std::max(w, 3)) << w;
    if (w >= 10) {
      EXPECT_NE(Strip(v).find("END"), std::string::npos) << w;
    }
  }
  t.Update(key("\x1b[H"));
  EXPECT_EQ(Strip(t.View(10)), "> xxxxxxxx");
  t.SetValue("日本語日本語");
  EXPECT_LE(Width(t.View(7)), 7);
}

TEST(Spinner, AdvancesOnItsOwnTicksOnly) {
  Spinner a({"|", "/", "-", "\\"}, std::chrono::milliseconds(100));
  Spinner b({"|", "/"}, std::chrono::milliseconds(100));
  const Cmd first = a.Tick();
  ASSERT_EQ(first.kind(), Cmd::Kind::Tick);
  EXPECT_EQ(first.after(), std::chrono::milliseconds(100));
  EXPECT_FALSE(a.Update(b.Tick().fn()()));  // another spinner's tick
  EXPECT_EQ(a.View(), "|");
  const Msg tick = first.fn()();
  const Cmd next = a.Update(tick);
  EXPECT_EQ(a.View(), "/");
  EXPECT_FALSE(a.Update(tick));  // a stale tick starts no second chain
  a.Update(next.fn()());
  a.Update(a.Tick().fn()());
  a.Update(a.Tick().fn()());
  EXPECT_EQ(a.View(), "|");
}

TEST(Cmd, BatchDropsEmptyCommands) {
  EXPECT_FALSE(Cmd::Batch({Cmd(), Cmd()}));
  EXPECT_EQ(Cmd::Batch({Cmd(), Cmd::Quit()}).kind(), Cmd::Kind::Quit);
  const Cmd b = Cmd::Batch({Cmd::Quit(), Cmd::Run([] { return Msg(1); })});
  ASSERT_EQ(b.kind(), Cmd::Kind::Batch);
  EXPECT_EQ(b.cmds().size(), 2u);
}

}  // namespace
}  // namespace qv::termui
