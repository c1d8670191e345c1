#include "scan/filecheck.h"

#include "scan/repo.h"

namespace qv::scan {

// Not built yet: every check finds nothing.
int roleFor(const std::string&, const std::string&, const iocs::IOCs&) { return roleScript; }
std::string repoRootOf(const std::string& path) { return path; }
bool isProjectDir(const std::string&) { return false; }

Findings Repo::checkFile(const std::string&, int) { return {}; }
Findings Repo::checkContent(const std::string&, int, const struct stat&) { return {}; }
Findings Repo::signaturesIn(const std::string&, std::string_view) { return {}; }
Findings Repo::sizeAndLinesIn(const std::string&, std::string_view, int64_t) { return {}; }
Findings Repo::entryHookIn(const std::string&, std::string_view) { return {}; }
Findings Repo::invisibleCodeIn(const std::string&, std::string_view) { return {}; }
Findings Repo::obfuscationIn(const std::string&, std::string_view) { return {}; }
Findings Repo::hiddenCodeIn(const std::string&, std::string_view) { return {}; }
Findings Repo::CheckObfuscation(const std::string&) { return {}; }

}  // namespace qv::scan
