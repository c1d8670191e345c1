// Git configuration and hooks. Parts: .git/config, .git/hooks/pre-commit,
// .husky/pre-commit.

#include <re2/re2.h>

#include <cstdint>
#include <string>

#include "scan/loaders.h"
#include "scan_env.h"
#include "support.h"

using namespace qv;

namespace {

bool namesHooksPath(std::string_view text) {
  static const RE2 re("(?i)hookspath");
  return RE2::PartialMatch(text, re);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 3);
  for (const auto& e : scan::parseGitConfig(parts[0])) scan::execKey(e.key);

  const std::string root = fuzz::Fresh("repo");
  fuzz::Put("repo/.git/HEAD", "ref: refs/heads/main\n");
  fuzz::Put("repo/.git/config", parts[0]);
  const std::string hook = fuzz::PutPart("repo/.git/hooks/pre-commit", parts, 1);
  fuzz::PutPart("repo/.husky/pre-commit", parts, 2);

  scan::Repo r = fuzz::Scanner(root);
  r.CheckGitHooks(root);
  r.hookFinding(parts.size() > 1 ? hook : root + "/.git/config", "pre-commit");
  // A hooks path may name any folder of the machine; the hooks there are not ours to read.
  if (!namesHooksPath(parts[0])) r.CheckHusky(root);
  return 0;
}
