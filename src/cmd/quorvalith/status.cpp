#include "status.h"

namespace qv::cli {

StatusRowsFn statusRows = [](const Ctx&) {
  return std::vector<StatusRow>{{"Guard", "not available in this build"}};
};

}  // namespace qv::cli
