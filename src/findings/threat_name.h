#pragma once

#include <string>

#include "findings/findings.h"

namespace qv::findings {

// The finding's threat name, such as "Trojan:JS/Generic.Obfuscated".
std::string ThreatName(const Finding& f);

}  // namespace qv::findings
