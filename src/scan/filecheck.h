#pragma once

#include <string>

#include "iocs/iocs.h"

namespace qv::scan {

// File roles of the per-file checks.
enum fileRole : int { roleConfig = 0, roleEntry = 1, roleRootScript = 2, roleScript = 3 };

int roleFor(const std::string& path, const std::string& root, const iocs::IOCs& I);
std::string repoRootOf(const std::string& path);
bool isProjectDir(const std::string& dir);

}  // namespace qv::scan
