#pragma once

// Process facts for the dependency readers under fuzzing: no environment, a home folder
// inside the temporary folder, no node, pip's global file inside it too, and no Go tool.

#include <optional>
#include <string>

#include "deps/deps.h"
#include "deps/gomod.h"
#include "support.h"

namespace qv::fuzz {

inline void UseFuzzFacts() {
  static const bool done = [] {
    const std::string home = (Root() / "home").string();
    const std::string pipConf = (Root() / "pip.conf").string();
    deps::ProcessFacts f;
    f.Environ = [] { return std::vector<std::string>{}; };
    f.HomeDir = [home]() -> Result<std::string> { return home; };
    f.LookNode = []() -> Result<std::string> { return Fail("no node"); };
    f.PipGlobalConfigFiles = [pipConf] { return std::vector<std::string>{pipConf}; };
    static deps::ScopedFacts facts(std::move(f));
    deps::GoTool go;
    go.lookGo = []() -> std::optional<std::string> { return std::nullopt; };
    go.run = [](const platform::Command&) { return platform::RunResult{127, "", "no go"}; };
    static deps::ScopedGoTool tool(std::move(go));
    return true;
  }();
  (void)done;
}

}  // namespace qv::fuzz
