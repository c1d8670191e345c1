#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "advice/advice.h"
#include "ui/ui.h"

namespace qv::ui {

// The public vulnerability service that dependency look-ups ask, by name.
inline constexpr std::string_view kOSVName = "OSV.dev";

// "1 lockfile", "0 lockfiles", "3 lockfiles".
std::string Plural(int64_t count, std::string_view singular, std::string_view plural);

// The upgrade advice for packages with serious known holes, grouped by lockfile. Advice is
// not a threat: it has its own heading and labels. privateCount and unclearCount are the
// packages that were not looked up (private registry, unknown source).
void Advisories(UI& ui, const std::vector<advice::Advisory>& list, int64_t privateCount,
                int64_t unclearCount);

}  // namespace qv::ui
