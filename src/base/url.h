#pragma once

#include <string>
#include <string_view>

namespace qv {

// Percent-escaping of URL parts as Go's net/url writes them (upper-case hex digits).

// One path segment: letters, digits and "-_.~" stay, and so do "$&+:=@"; everything else,
// "/" ";" "," "?" and space included, becomes %XX.
std::string PathEscape(std::string_view s);

// One query key or value: letters, digits and "-_.~" stay, a space becomes "+", everything
// else becomes %XX.
std::string QueryEscape(std::string_view s);

}  // namespace qv
