#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace qv::scan {

// A multi-line expression that matches a line holding name alone between blanks; with
// slashOK the name may follow a leading "/". Anything else on the line (a trailing "/",
// a pattern character, a parent folder) keeps it from matching.
std::unique_ptr<const RE2> lineRe(std::string_view name, bool slashOK);

}  // namespace qv::scan
