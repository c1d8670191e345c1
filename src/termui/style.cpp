/*
 * Turns plain text into text carrying SGR codes, or into a block of lines of equal width.
 * Rendering takes a short path when no block setting is in force and just paints the text.
 * Otherwise the text is split, wrapped to the inner width, padded line by line and framed last, so
 * that the border stays outside the padding and its colour.
 */
#include "termui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "termui/text.h"

namespace qv::termui {

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Colours 0-7 map to 30-37 and 8-15 to 90-97: BrightWhite (15) gives 90 + 15 - 8 = 97. None (-1)
// would give 29, so Sequence tests for it before calling.
int fgCode(Color c) {
  const int n = static_cast<int>(c);
  return n < 8 ? 30 + n : 90 + n - 8;
}

int bgCode(Color c) {
  const int n = static_cast<int>(c);
  return n < 8 ? 40 + n : 100 + n - 8;
}

}  // namespace

std::string Style::Sequence() const {
  std::vector<int> codes;
  if (bold_) codes.push_back(1);
  if (faint_) codes.push_back(2);
  if (underline_) codes.push_back(4);
  if (reverse_) codes.push_back(7);
  if (fg_ != Color::None) codes.push_back(fgCode(fg_));
  if (bg_ != Color::None) codes.push_back(bgCode(bg_));
  if (codes.empty()) return "";
  return fmt::format("\x1b[{}m", fmt::join(codes, ";"));
}

// The closing reset turns off every attribute, so a reset already inside the text ends this style
// early. Empty text gets no codes at all.
std::string Style::paint(std::string_view text) const {
  const std::string seq = Sequence();
  if (seq.empty() || text.empty()) return std::string(text);
  return seq + std::string(text) + std::string(kReset);
}

std::string Style::Render(std::string_view text) const {
  const bool block = border_ || width_ > 0 || padTop_ > 0 || padBottom_ > 0 || padLeft_ > 0 ||
                     padRight_ > 0 || center_;
  if (!block) return paint(text);

  std::vector<std::string> lines;
  // Width 12 with 2 columns of padding on each side leaves 8 for text. Zero means no width was
  // set, and the widest line decides below.
  const int inner = width_ > 0 ? std::max(1, width_ - padLeft_ - padRight_) : 0;
  for (const auto& l : SplitLines(text)) {
    if (inner > 0) {
      for (auto& w : Wrap(l, inner, true)) lines.push_back(std::move(w));
    } else {
      lines.push_back(l);
    }
  }
  int content = inner;
  if (content == 0) {
    for (const auto& l : lines) content = std::max(content, termui::Width(l));
  }
  // With a background the padding takes the colour; otherwise only the text is styled.
  const bool fill = bg_ != Color::None;
  const int full = content + padLeft_ + padRight_;
  std::vector<std::string> out;
  auto blank = [&] {
    return fill ? paint(std::string(static_cast<size_t>(full), ' '))
                : std::string(static_cast<size_t>(full), ' ');
  };
  for (int i = 0; i < padTop_; ++i) out.push_back(blank());
  for (const auto& l : lines) {
    // An odd gap puts its spare column on the right: a gap of 3 gives 1 left and 2 right.
    const int gap = std::max(0, content - termui::Width(l));
    const int left = center_ ? gap / 2 : 0;
    const std::string lpad(static_cast<size_t>(padLeft_ + left), ' ');
    const std::string rpad(static_cast<size_t>(padRight_ + gap - left), ' ');
    out.push_back(fill ? paint(lpad + l + rpad) : lpad + paint(l) + rpad);
  }
  for (int i = 0; i < padBottom_; ++i) out.push_back(blank());

  // The edge style has no block settings, so its Render goes straight to paint. The frame adds 2
  // columns and 2 lines.
  if (border_) {
    Style edge;
    edge.Foreground(borderFg_);
    const std::string side = edge.Render("│");
    for (auto& l : out) l = side + l + side;
    out.insert(out.begin(), edge.Render("┌" + repeat("─", full) + "┐"));
    out.push_back(edge.Render("└" + repeat("─", full) + "┘"));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += out[i];
  }
  return joined;
}

}  // namespace qv::termui
