#pragma once

// pnpm-lock.yaml, read line by line for the keys that matter.

#include <string>
#include <string_view>
#include <vector>

#include "deps/deps.h"
#include "deps/npmrc.h"

namespace qv::deps {

struct pnpmResult {
  std::vector<Package> packages;
  std::string version;  // the lockfileVersion text
  int keys = 0;         // package keys met, readable or not
};

pnpmResult parsePnpmLock(std::string_view text, const Registries& regs);
std::string pnpmMajor(std::string_view version);
bool pnpmBefore5(std::string_view version);
bool pnpmKey(std::string_view key, bool v5, std::string& name, std::string& version);
bool pnpmV5Key(std::string_view key, std::string& name, std::string& version);

}  // namespace qv::deps
