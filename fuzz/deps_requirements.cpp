// pip requirements files with an included file and pip's configuration. Parts: the
// requirements file, base.txt beside it (reached by "-r base.txt"), pip.conf of a virtual
// environment in the folder, pip's global pip.conf.

#include <cstdint>

#include "deps/readers.h"
#include "deps/requirements.h"
#include "deps_env.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseFuzzFacts();
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 4);
  const std::string dir = fuzz::Fresh("req");
  // A repository root, so the search for including files stops at this folder.
  fuzz::Put("req/.git/HEAD", "ref: refs/heads/main\n");
  const std::string path = fuzz::Put("req/requirements.txt", parts[0]);
  fuzz::PutPart("req/base.txt", parts, 1);
  if (parts.size() > 2) {
    fuzz::Put("req/.venv/pyvenv.cfg", "home = /usr/bin\n");
    fuzz::Put("req/.venv/pip.conf", parts[2]);
  }
  fuzz::PutPart("pip.conf", parts, 3);

  deps::parseRequirements(path, parts[0]);
  deps::parseRequirementsFile(path);
  for (const auto& line : deps::requirementLines(parts[0])) {
    std::string name, version;
    deps::matchPin(line, name, version);
    deps::optionValue(line, {"-i", "--index-url", "--extra-index-url"});
    deps::pipTrue(line);
  }
  return 0;
}
