/*
 * Measures, cuts, wraps and joins text that may hold escape sequences. The scanning loops step
 * over a whole sequence with EscapeLength, and those that count columns decode a character and ask
 * RuneWidth. Wrap gathers one word at a time together with the spaces before it, then decides
 * where both go, while LineBuilder remembers which styles are open so each line can stand alone.
 */
#include "termui/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"

namespace qv::termui {

namespace {

constexpr char kEsc = '\x1b';

// The shortest SGR is ESC [ m, hence three bytes. Other sequences, such as cursor moves, are not
// styles and must not be replayed on the next line.
bool isSGR(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }
bool isReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }

// The styles open after seq: a reset closes all, another SGR adds itself.
void track(std::string& open, std::string_view seq) {
  if (!isSGR(seq)) return;
  if (isReset(seq)) {
    open.clear();
  } else {
    open += seq;
  }
}

// Lines built piece by piece, with the styles open at a break carried over.
class LineBuilder {
 public:
  // The caller passes the width it has already measured; the scan here only follows styles. Each
  // piece must hold its escape sequences whole, or the tracking would misread them.
  void append(std::string_view text, int width) {
    for (size_t i = 0; i < text.size();) {
      if (text[i] == kEsc) {
        const size_t n = EscapeLength(text, i);
        track(open_, text.substr(i, n));
        i += n;
      } else {
        ++i;
      }
    }
    line_ += text;
    width_ += width;
  }
  // The new line starts with the open styles but has width 0, so empty() means no columns taken,
  // not no bytes.
  void finish() {
    if (!open_.empty()) line_ += "\x1b[0m";
    lines_.push_back(std::move(line_));
    line_ = open_;
    width_ = 0;
  }
  int width() const { return width_; }
  bool empty() const { return width_ == 0; }
  // The last line is pushed even when empty, which is why wrapping an empty text gives one empty
  // line.
  std::vector<std::string> done() {
    lines_.push_back(std::move(line_));
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
  std::string line_;
  std::string open_;
  int width_ = 0;
};

}  // namespace

// Controls are settled before the library is asked, and a negative answer counts as 0 so that sums
// of widths never shrink.
int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

// The result is at least 1, even for an ESC that is the last byte, so loops that add it to their
// index move on. A CSI ends at its first byte in 0x40-0x7e: ESC [1;36m is 7 bytes.
size_t EscapeLength(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (i + 1 >= n) return n - i;
  const char kind = s[i + 1];
  if (kind == '[') {
    for (size_t j = i + 2; j < n; ++j) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j - i + 1;
    }
    return n - i;
  }
  if (kind == ']') {
    for (size_t j = i + 2; j < n; ++j) {
      if (s[j] == '\a') return j - i + 1;
      if (s[j] == kEsc && j + 1 < n && s[j + 1] == '\\') return j - i + 2;
    }
    return n - i;
  }
  return 2;
}

int Width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      i += EscapeLength(s, i);
      continue;
    }
    const auto r = utf8::Decode(s, i);
    w += RuneWidth(r.r);
    i += static_cast<size_t>(r.size);
  }
  return w;
}

std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      i += EscapeLength(s, i);
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Once a character does not fit, full stays set, so a narrower one after it cannot slip in: "日本語"
// at 3 columns gives "日". A combining mark adds 0 columns and stays with the last letter kept.
std::string Truncate(std::string_view s, int width) {
  std::string out;
  out.reserve(s.size());
  int w = 0;
  bool full = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      const size_t n = EscapeLength(s, i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const auto r = utf8::Decode(s, i);
    const int rw = RuneWidth(r.r);
    if (!full && w + rw > width) full = true;
    if (!full) {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
      w += rw;
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

std::vector<std::string> Wrap(std::string_view s, int width, bool breakWords) {
  if (width < 1) width = 1;
  LineBuilder b;
  std::string word;
  int wordWidth = 0;
  std::string spaces;
  bool first = true;  // no word placed yet: leading spaces are indentation

  // A word wider than what is left of the line, cut into pieces that fit.
  auto placeLong = [&](std::string_view w) {
    std::string piece;
    int pw = 0;
    for (size_t i = 0; i < w.size();) {
      size_t n = 1;
      int rw = 0;
      if (w[i] == kEsc) {
        n = EscapeLength(w, i);
      } else {
        const auto r = utf8::Decode(w, i);
        n = static_cast<size_t>(r.size);
        rw = RuneWidth(r.r);
      }
      // Marks and escapes have no width and never start a line. The second test keeps a character
      // wider than the whole line from leaving an empty line before it. At width 4, "abcdefghij"
      // becomes "abcd", "efgh", "ij".
      if (rw > 0 && b.width() + pw + rw > width && b.width() + pw > 0) {
        b.append(piece, pw);
        b.finish();
        piece.clear();
        pw = 0;
      }
      piece.append(w.substr(i, n));
      pw += rw;
      i += n;
    }
    b.append(piece, pw);
  };

  // Places the pending spaces and word, then clears both. Spaces count one column each, as only '
  // ' is gathered.
  auto flush = [&] {
    const int sw = static_cast<int>(spaces.size());
    // Spaces that do not fit are dropped, so four spaces at width 2 give one empty line. first is
    // left alone: indentation may still follow a leading style code.
    if (wordWidth == 0) {
      // Only escape sequences: they stay on the current line.
      if (b.width() + sw <= width) b.append(spaces, sw);
      b.append(word, 0);
    } else if (first) {
      b.append(spaces, sw);
      if (b.width() + wordWidth <= width || !breakWords) {
        b.append(word, wordWidth);
      } else {
        placeLong(word);
      }
      first = false;
    } else if (b.width() + sw + wordWidth <= width) {
      b.append(spaces, sw);
      b.append(word, wordWidth);
    } else {
      // The pending spaces are not appended, which drops them at the break. A line without columns
      // is reused instead of being finished as a blank one.
      if (!b.empty()) b.finish();
      if (wordWidth > width && breakWords) {
        placeLong(word);
      } else {
        b.append(word, wordWidth);
      }
    }
    word.clear();
    spaces.clear();
    wordWidth = 0;
  };

  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      const size_t n = EscapeLength(s, i);
      // An escape joins the word being gathered without adding to wordWidth, so a closing reset
      // stays with its word.
      word.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (s[i] == ' ') {
      if (!word.empty()) flush();
      spaces.push_back(' ');
      ++i;
      continue;
    }
    const auto r = utf8::Decode(s, i);
    word.append(s.substr(i, static_cast<size_t>(r.size)));
    wordWidth += RuneWidth(r.r);
    i += static_cast<size_t>(r.size);
  }
  // Trailing spaces are dropped, unless the line is nothing but indentation.
  if (word.empty() && !first) spaces.clear();
  if (!word.empty() || !spaces.empty()) flush();
  return b.done();
}

// A text with n newlines gives n + 1 lines, so "a\n" ends in an empty one.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  const int w = Width(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

// Widths and the tallest height are measured first, because each row needs every block's final
// width. The last block is padded too.
std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    int w = 0;
    for (const auto& l : split.back()) w = std::max(w, Width(l));
    widths.push_back(w);
    height = std::max(height, split.back().size());
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    if (row > 0) out.push_back('\n');
    for (size_t i = 0; i < split.size(); ++i) {
      // A block that has run out of lines gives an empty string, which padding turns into blanks
      // that keep later blocks in their columns.
      const std::string& l = row < split[i].size() ? split[i][row] : std::string();
      out += PadRight(l, widths[i]);
    }
  }
  return out;
}

}  // namespace qv::termui
