#pragma once

#include <string_view>

namespace qv::helpers {

// Shell-style matching of a whole name, as Go's path.Match: "*", "?", "[...]" and "\"
// escapes; "/" is never matched by a wildcard. A malformed pattern matches nothing and
// sets *malformed, also when the broken part comes after a mismatch.
bool PathMatch(std::string_view pattern, std::string_view name, bool* malformed = nullptr);

}  // namespace qv::helpers
