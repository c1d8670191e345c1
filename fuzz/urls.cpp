// The address and name helpers of the dependency readers: URL splitting, registry hosts,
// package descriptors and quoted values.

#include <cstdint>

#include "deps/composer.h"
#include "deps/npm.h"
#include "deps/npmrc.h"
#include "deps/pnpm.h"
#include "deps/python.h"
#include "deps/yarn.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  deps::urlHost(text);
  deps::parseURL(text);
  deps::npmSource(text);
  deps::hostSource(text);
  deps::isPublicNpmHost(text);
  deps::pypiSource(text);
  deps::splitRepoURL(text);
  deps::normRepoURL(text);
  deps::scopeOf(text);
  deps::unquote(text);
  deps::yamlValue(text);
  deps::inlineField(text, "registry");
  deps::yarnDescriptorName(text);
  deps::pnpmMajor(text);
  std::string a, b;
  deps::splitNameVersion(text, a, b);
  deps::cutDescriptor(text, a, b);
  std::string_view aliasName, aliasVersion;
  deps::npmAlias(text, aliasName, aliasVersion);
  deps::pnpmKey(text, false, a, b);
  deps::pnpmKey(text, true, a, b);
  deps::pnpmV5Key(text, a, b);
  return 0;
}
