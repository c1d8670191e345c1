// The npm-family lockfile readers (package-lock.json, yarn.lock, pnpm-lock.yaml, bun.lock)
// with the settings files they consult. Parts: the lockfile, the project's .npmrc, its
// .yarnrc.yml, the user's .npmrc.

#include <cstdint>

#include "deps/bun.h"
#include "deps/npmrc.h"
#include "deps/readers.h"
#include "deps/yarn.h"
#include "deps_env.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseFuzzFacts();
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 4);
  const std::string dir = fuzz::Fresh("npm");
  fuzz::PutPart("npm/.npmrc", parts, 1);
  fuzz::PutPart("npm/.yarnrc.yml", parts, 2);
  fuzz::PutPart("home/.npmrc", parts, 3);

  const std::string lock(parts[0]);
  deps::parseNPMLock(dir + "/package-lock.json", lock);
  deps::parseYarnLock(dir + "/yarn.lock", lock);
  deps::parsePnpmLockData(dir + "/pnpm-lock.yaml", lock);
  deps::parseBunLock(dir + "/bun.lock", lock);
  deps::stripTrailingCommas(lock);

  deps::npmrcPairs(dir);
  deps::npmRegistries(dir);
  deps::readYarnrc(dir);
  return 0;
}
