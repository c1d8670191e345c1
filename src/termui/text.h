#pragma once

// Measuring and cutting styled text: display columns come from libutf8proc's character
// widths (never from the process locale), and escape sequences count as nothing.

#include <string>
#include <string_view>
#include <vector>

namespace qv::termui {

// Columns of one character: 0 for combining marks and controls, 2 for wide ones.
int RuneWidth(char32_t r);
// Columns of a text; escape sequences are not counted, invalid bytes count as U+FFFD.
int Width(std::string_view s);
// The text without its escape sequences.
std::string Strip(std::string_view s);
// Bytes of the escape sequence starting at s[i] (which is ESC): CSI, OSC (ended by BEL or
// ESC \) or ESC and one byte; an unterminated one runs to the end.
size_t EscapeLength(std::string_view s, size_t i);

// At most width columns of the text. Escape sequences are never cut, and those after the
// cut are kept, so a closing reset still closes.
std::string Truncate(std::string_view s, int width);
// One line wrapped at spaces into lines of at most width columns; the spaces at a break are
// dropped and the leading indentation of the first line kept. A word wider than width
// stands alone (and overflows) unless breakWords, which cuts it. A style open at a break is
// closed at the line's end and opened again on the next line.
std::vector<std::string> Wrap(std::string_view s, int width, bool breakWords);
// Blocks (lines joined by "\n") side by side, aligned at the top; each block is padded to
// its widest line.
std::string JoinHorizontal(const std::vector<std::string>& blocks);
// Split at "\n"; an empty text is one empty line.
std::vector<std::string> SplitLines(std::string_view s);
// The text followed by spaces up to width columns.
std::string PadRight(std::string_view s, int width);

}  // namespace qv::termui
