#pragma once

#include <string>

namespace qv::scan {

bool isAgentConfig(const std::string& path);
bool isWorkflow(const std::string& path);

}  // namespace qv::scan
