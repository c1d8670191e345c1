// The per-file content checks, on the text in memory and through the single-file scan of a
// file whose name the first byte picks.

#include "scan/filecheck.h"

#include <array>
#include <cstdint>
#include <string>

#include "scan/repo.h"
#include "scan_env.h"
#include "support.h"

using namespace qv;

namespace {

constexpr std::array<const char*, 16> kNames{
    "index.js",           "next.config.js",
    "lib/util.js",        "src/app.mjs",
    "tools/run.sh",       "setup.py",
    "pkg/mod.py",         "web/page.html",
    ".vscode/tasks.json", ".vscode/settings.json",
    ".husky/pre-commit",  ".devcontainer/devcontainer.json",
    "fonts/a.woff2",      "auto-push.bat",
    "package.json",       "notes/readme.md"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::string root = fuzz::Fresh("files");
  scan::Repo r = fuzz::Scanner(root);

  const std::string name = kNames[size == 0 ? 0 : data[0] % kNames.size()];
  const std::string path = fuzz::Put("files/" + name, text);

  r.signaturesIn(path, text);
  r.sizeAndLinesIn(path, text, static_cast<int64_t>(text.size()));
  r.entryHookIn(path, text);
  r.invisibleCodeIn(path, text);
  r.obfuscationIn(path, text);
  r.hiddenCodeIn(path, text);
  scan::invisibleRuns(text, 16);
  scan::containsIP(text, "45.61.136.1");
  scan::pyRunsChainCode(text);
  scan::phpRunsNode(text);
  scan::sinkName(text);

  r.ScanFile(path);
  return 0;
}
