#pragma once

// An environment for tests: variables from a table, nothing else set.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "desktop/env.h"

namespace qv::desktop {

inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace qv::desktop
