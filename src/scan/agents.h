#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::scan {

// Whether the path names one of the configuration or instruction files of an AI coding
// assistant (".claude/settings.json", "CLAUDE.md", ".cursorrules", ...) inside a folder.
bool isAgentConfig(const std::string& path);
// Whether the path is a YAML file somewhere under a ".github/workflows" folder.
bool isWorkflow(const std::string& path);

// Appends every command text of a decoded assistant configuration: the text values of
// members named "command", "cmd", "script" or "run", and each "args" array joined by spaces.
void collectCommands(const Json& value, std::vector<std::string>& out);
// The install-time scripts of a manifest's "scripts" object: lifecycle name to its trimmed,
// non-empty command.
std::map<std::string, std::string> scriptsOf(const Json& scripts);
// Whether a word of a command names a local JavaScript file inside the package that the
// command could start (relative, no "..", no URL, not an option).
bool launchedScript(std::string_view word);

}  // namespace qv::scan
