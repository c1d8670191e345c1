#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Quote renders s the way Go's "%q" does: in double quotes, with \a \b \f \n \r \t \v,
// \\ and \" escapes, \xNN for bytes that are not valid UTF-8, and \uNNNN / \UNNNNNNNN
// for runes that are not printable.
std::string Quote(std::string_view s);

// The runes that must never reach a terminal or a log line as they are: C0 and C1
// controls, DEL, the line and paragraph separators and the bidirectional embeddings,
// overrides and isolates. They could end a line, move the cursor, colour the terminal or
// reorder what is shown.
bool IsControlRune(char32_t r);

// Escape renders outside text (paths, titles, texts of scanned files) for one line of a log
// or the terminal: everything as it is, except the runes of IsControlRune, shown as \n,
// \r, \t, \xNN or \uNNNN, and bytes that are not UTF-8, shown as \xNN.
std::string Escape(std::string_view s);

}  // namespace qv

namespace qv {

// ShellQuote renders s as one single-quoted POSIX shell word ('it'\''s'), so a hint that
// names a path or a key can be copied into a shell without running any part of it.
std::string ShellQuote(std::string_view s);

// SystemdWord renders s as one double-quoted word of a unit file. A value with a line break
// or another control character is refused: it could add directives. "%" (and in a command
// line "$") are doubled so systemd expands nothing.
Result<std::string> SystemdWord(std::string_view s, bool commandLine);

// EscapeBytes writes any bytes as printable ASCII that reads back byte for byte: every
// byte outside printable ASCII, and "%" itself, becomes "%" and two upper-case hex digits.
// Stored files use it for paths that are not valid UTF-8, which JSON cannot carry as they are.
std::string EscapeBytes(std::string_view s);
// The bytes of an EscapeBytes text; a "%" not followed by two hex digits is an error.
Result<std::string> UnescapeBytes(std::string_view s);

}  // namespace qv
