#pragma once

// bun.lock: JSON with trailing commas.

#include <string>
#include <string_view>

namespace qv::deps {

// The bytes without the commas that stand directly (white space aside) before "}" or
// "]"; commas inside strings stay.
std::string stripTrailingCommas(std::string_view data);

}  // namespace qv::deps
