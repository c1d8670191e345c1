#pragma once

#include <string>
#include <vector>

namespace qv::iocs {

// Built-in generic and family rules, used when the indicator document leaves the key out
// or empty. Each equals the value in the built-in indicator file.
const std::vector<std::string>& DefaultDownloadExec();
const std::vector<std::string>& DefaultExecSink();
const std::vector<std::string>& DefaultAICLIAbuse();
const std::vector<std::string>& DefaultWormFiles();
const std::vector<std::vector<std::string>>& DefaultSuspiciousDepSets();
const std::vector<std::string>& DefaultExfilRepoNames();
inline constexpr int kDefaultHiddenPaddingMin = 150;

}  // namespace qv::iocs
