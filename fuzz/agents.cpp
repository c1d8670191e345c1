// AI assistant configurations: the configuration check on a file named like one (a JSON
// document gets a settings name, other text an instruction name), and the command
// collection of a decoded document.

#include "scan/agents.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "scan_env.h"
#include "support.h"

using namespace qv;

namespace {

constexpr std::array<const char*, 5> kSettings{".claude/settings.json", ".mcp.json",
                                               ".cursor/mcp.json", ".vscode/mcp.json",
                                               ".gemini/settings.json"};
constexpr std::array<const char*, 4> kInstructions{"CLAUDE.md", "AGENTS.md", ".cursorrules",
                                                   ".github/copilot-instructions.md"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const size_t first = text.find_first_not_of(" \t\r\n");
  const bool json = first != std::string_view::npos && text[first] == '{';
  const std::string name =
      json ? kSettings[size % kSettings.size()] : kInstructions[size % kInstructions.size()];

  const std::string root = fuzz::Fresh("agents");
  const std::string path = fuzz::Put("agents/" + name, text);
  scan::Repo r = fuzz::Scanner(root);
  r.CheckAgentConfig(path);

  if (auto doc = ParseJson(text)) {
    std::vector<std::string> commands;
    scan::collectCommands(*doc, commands);
    if (doc->is_object() && doc->contains("scripts")) scan::scriptsOf((*doc)["scripts"]);
    for (const auto& cmd : commands) scan::launchedScript(cmd);
  }
  return 0;
}
