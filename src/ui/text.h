#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::ui {

// Removes control characters (C0, DEL, C1), the line and paragraph separators, the
// bidirectional embeddings, overrides and isolates (IsControlRune of base), so that text from
// scanned files cannot move the cursor, colour the terminal or reorder what is shown. Invalid UTF-8
// bytes become U+FFFD.
std::string Clean(std::string_view s);

// Each line of the text cleaned, the lines still separated by line feeds (blank ones kept),
// for a notification body whose lines must stay apart.
std::string CleanEachLine(std::string_view s);

// The text split at line feeds, each line cleaned; blank lines are dropped and the rest
// are kept whole, indentation included.
std::vector<std::string> cleanLines(std::string_view s);

// A path under the user's home folder written with "~"; other paths are unchanged.
std::string ShortPath(std::string_view path);

// The filled run ("█" cells) and the empty run ("░" cells) of a bar `width` cells wide.
std::pair<std::string, std::string> BarCells(int width, double fraction);
// "[###---]" form of a bar, for output without colour.
std::string PlainBar(int width, double fraction);

// True when file descriptor fd is a character device; false when fstat fails.
bool IsCharDevice(int fd);
// True when fd is a terminal someone can answer at; /dev/null, a character device too, is not.
bool IsTerminal(int fd);
// The emoji test of Prefix: no when CI or NO_COLOR is set to a non-empty value,
// otherwise whether standard output is a character device (passed in).
bool Terminal(bool stdoutIsCharDevice);
bool Terminal();

// The emoji of a key; empty when the key is unknown.
std::string_view emojiOf(std::string_view key);

// The emoji for key and a space when the terminal test says yes and the key is known.
std::string Prefix(std::string_view key);
std::string Prefix(std::string_view key, bool terminal);

}  // namespace qv::ui
