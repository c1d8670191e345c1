#pragma once

#include <string>
#include <string_view>

namespace qv {

// Quote renders s the way Go's "%q" does: in double quotes, with \a \b \f \n \r \t \v,
// \\ and \" escapes, \xNN for bytes that are not valid UTF-8, and \uNNNN / \UNNNNNNNN
// for runes that are not printable.
std::string Quote(std::string_view s);

}  // namespace qv

namespace qv {

// ShellQuote renders s as one single-quoted POSIX shell word ('it'\''s'), so a hint that
// names a path or a key can be copied into a shell without running any part of it.
std::string ShellQuote(std::string_view s);

}  // namespace qv
