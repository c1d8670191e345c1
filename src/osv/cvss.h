#pragma once

#include <optional>
#include <string_view>

namespace qv::osv {

// The CVSS 3.0 or 3.1 base score of a vector that begins with "CVSS:3.0/" or
// "CVSS:3.1/"; nothing when the vector does not parse. Temporal and environmental
// metrics are checked but do not change the base score.
std::optional<double> CVSS3Score(std::string_view vector);

// The CVSS 4.0 score of a vector that begins with "CVSS:4.0/", with its threat and
// environmental metrics when given; nothing when the vector does not parse.
std::optional<double> CVSS4Score(std::string_view vector);

}  // namespace qv::osv
