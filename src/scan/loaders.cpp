#include "scan/repo.h"

namespace qv::scan {

// Not built yet: every check finds nothing.
std::optional<Finding> Repo::hookFinding(const std::string&, const std::string&) {
  return std::nullopt;
}
Findings Repo::hookDir(const std::string&, const std::string&) { return {}; }
Findings Repo::CheckHusky(const std::string&) { return {}; }
Findings Repo::CheckGitHooks(const std::string&) { return {}; }
Findings Repo::CheckGitConfig(const std::string&) { return {}; }
bool Repo::gitConfigRunsCode(const std::string&, const std::string&) const { return false; }
std::optional<Finding> Repo::autorunDownload(const std::string&, std::string_view) {
  return std::nullopt;
}
Findings Repo::CheckSetupPy(const std::string&) { return {}; }
Findings Repo::CheckDevcontainer(const std::string&) { return {}; }

}  // namespace qv::scan
