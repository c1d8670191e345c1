// composer.lock with the composer.json beside it. Parts: the lockfile, composer.json.

#include <cstdint>

#include "deps/composer.h"
#include "deps/readers.h"
#include "deps_env.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::UseFuzzFacts();
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 2);
  const std::string dir = fuzz::Fresh("composer");
  fuzz::PutPart("composer/composer.json", parts, 1);
  deps::parseComposerLock(dir + "/composer.lock", parts[0]);
  // The manifest alone, as the reader of the lockfile sees it.
  if (parts.size() < 2) fuzz::Put("composer/composer.json", parts[0]);
  deps::readComposerJSON(dir);
  return 0;
}
