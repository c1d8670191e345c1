#pragma once

#include <string>
#include <string_view>

namespace qv {

// Quote renders s the way Go's "%q" does: in double quotes, with \a \b \f \n \r \t \v,
// \\ and \" escapes, \xNN for bytes that are not valid UTF-8, and \uNNNN / \UNNNNNNNN
// for runes that are not printable.
std::string Quote(std::string_view s);

}  // namespace qv
