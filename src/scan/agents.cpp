#include "scan/agents.h"

#include "scan/repo.h"

namespace qv::scan {

// Not built yet: every check finds nothing.
bool isAgentConfig(const std::string&) { return false; }
bool isWorkflow(const std::string&) { return false; }

Findings Repo::CheckAgentConfigs(const std::string&) { return {}; }
Findings Repo::CheckAgentConfig(const std::string&) { return {}; }
Findings Repo::CheckWorkflows(const std::string&) { return {}; }
Findings Repo::CheckWorkflow(const std::string&) { return {}; }
Findings Repo::CheckWormFiles(const std::string&) { return {}; }
Findings Repo::CheckFamilyScripts(const std::string&, const std::vector<std::string>&,
                                  const Json&) {
  return {};
}
std::pair<std::string, std::string> Repo::wormScriptHit(
    const std::map<std::string, std::string>&) const {
  return {};
}

}  // namespace qv::scan
