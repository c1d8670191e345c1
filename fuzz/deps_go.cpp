// go.mod and go.sum with the go.work of their folder. Parts: go.mod, go.sum, go.work.

#include <cstdint>

#include "deps/gomod.h"
#include "deps/readers.h"
#include "deps_env.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseFuzzFacts();
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 3);
  const std::string dir = fuzz::Fresh("go");
  const std::string mod = fuzz::Put("go/go.mod", parts[0]);
  const std::string sum = fuzz::PutPart("go/go.sum", parts, 1);
  fuzz::PutPart("go/go.work", parts, 2);

  deps::goPolicy policy;
  policy.privatePatterns = {"*.internal", "example.com/private/*"};
  deps::parseGoMod(parts[0], policy);
  deps::parseGoMod(parts[0], deps::goPolicy{});
  for (auto line : deps::splitLines(parts[0])) deps::goFields(line);
  deps::goModulePath(mod);
  deps::goWorkspace(dir);
  deps::parseGoModFile(mod);
  // go.sum alone: read directly only when no go.mod sits beside it.
  std::filesystem::remove(mod);
  if (parts.size() < 2) fuzz::Put("go/go.sum", parts[0]);
  deps::parseGoSumFile(sum);
  return 0;
}
