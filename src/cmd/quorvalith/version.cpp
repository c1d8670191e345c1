#include <ostream>

#include "app.h"

namespace qv::cli {

int cmdVersion(const std::vector<std::string>&) {
  Out() << Mark("shield") << "QuorValith " << kVersion << "\n";
  return 0;
}

void registerVersion() { Commands().push_back({"version", "print the version", cmdVersion}); }

}  // namespace qv::cli
