// CI workflow files, checked as .github/workflows/ci.yml of a repository.

#include <cstdint>
#include <string>

#include "scan_env.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz::Fresh("workflow");
  const std::string path = fuzz::Put("workflow/.github/workflows/ci.yml", fuzz::AsText(data, size));
  scan::Repo r = fuzz::Scanner(root);
  r.CheckWorkflow(path);
  r.CheckWorkflows(root);
  return 0;
}
