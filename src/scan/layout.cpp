#include "scan/repo.h"

namespace qv::scan {

// Not built yet: every check finds nothing.
Findings Repo::CheckPropagation(const std::string&) { return {}; }
Findings Repo::CheckVSCodeTasks(const std::string&) { return {}; }
Findings Repo::CheckVSCodeSettings(const std::string&) { return {}; }
std::optional<Finding> Repo::assetFinding(const std::string&) { return std::nullopt; }
Findings Repo::CheckDisguisedAssets(const std::string&) { return {}; }
Findings Repo::CheckEnvFiles(const std::string&) { return {}; }

}  // namespace qv::scan
