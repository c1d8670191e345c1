#pragma once

// Styled text: bold, faint, underline, the 16 basic colours, padding, a square border,
// a width the text wraps in, and centring. Rendering gives lines joined by "\n".

#include <string>
#include <string_view>

namespace qv::termui {

// The basic palette: 0-7 and their bright forms 8-15.
enum class Color : int {
  None = -1,
  Black = 0,
  Red = 1,
  Green = 2,
  Yellow = 3,
  Blue = 4,
  Magenta = 5,
  Cyan = 6,
  White = 7,
  BrightBlack = 8,
  BrightWhite = 15,
};

class Style {
 public:
  Style& Bold(bool on = true) {
    bold_ = on;
    return *this;
  }
  Style& Faint(bool on = true) {
    faint_ = on;
    return *this;
  }
  Style& Underline(bool on = true) {
    underline_ = on;
    return *this;
  }
  Style& Reverse(bool on = true) {
    reverse_ = on;
    return *this;
  }
  Style& Foreground(Color c) {
    fg_ = c;
    return *this;
  }
  Style& Background(Color c) {
    bg_ = c;
    return *this;
  }
  // Padding in lines (top, bottom) and columns (left, right).
  Style& Padding(int top, int right, int bottom, int left) {
    padTop_ = top, padRight_ = right, padBottom_ = bottom, padLeft_ = left;
    return *this;
  }
  // A square single-line border ("┌┐└┘─│") in the colour given (None: the terminal's).
  Style& Border(Color c = Color::None) {
    border_ = true, borderFg_ = c;
    return *this;
  }
  // Columns of the block, padding included and border excluded; the text wraps inside.
  Style& Width(int w) {
    width_ = w;
    return *this;
  }
  Style& Center(bool on = true) {
    center_ = on;
    return *this;
  }

  Color Fg() const { return fg_; }
  // The text styled; a block (padding, border, width) is lines joined by "\n".
  std::string Render(std::string_view text) const;
  // The SGR sequence that turns the character attributes on; empty when none is set.
  std::string Sequence() const;

 private:
  std::string paint(std::string_view text) const;

  bool bold_ = false, faint_ = false, underline_ = false, reverse_ = false;
  Color fg_ = Color::None, bg_ = Color::None;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  bool border_ = false;
  Color borderFg_ = Color::None;
  int width_ = 0;
  bool center_ = false;
};

inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace qv::termui
