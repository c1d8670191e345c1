// The Python lockfiles (uv.lock, poetry.lock, Pipfile.lock), each reading the same bytes.
// Parts: the lockfile, the pyproject.toml beside it.

#include <cstdint>

#include "deps/python.h"
#include "deps/readers.h"
#include "deps_env.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseFuzzFacts();
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 2);
  const std::string dir = fuzz::Fresh("py");
  fuzz::PutPart("py/pyproject.toml", parts, 1);

  deps::parseUvLock(dir + "/uv.lock", parts[0]);
  deps::parsePoetryLock(dir + "/poetry.lock", parts[0]);
  deps::parsePipfileLock(dir + "/Pipfile.lock", parts[0]);
  deps::tomlEntries(parts[0]);
  for (auto line : deps::splitLines(parts[0])) {
    deps::tomlInlineFirst(line);
    deps::pypiSource(line);
  }
  return 0;
}
