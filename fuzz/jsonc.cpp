// Editor settings edited in place, the hosts block and git's hooksPath: text the user or
// another program wrote, read and rewritten by this one.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "harden/harden.h"
#include "protect/netblock.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  harden::hooksPathOf(text);

  // An edit that succeeds leaves a document that still reads and holds every value set.
  const auto& set = harden::EditorSettings();
  if (auto out = harden::editJSONC(text, set)) {
    auto plain = harden::standardJSON(*out);
    if (!plain) std::abort();
    auto j = ParseJson(*plain);
    if (!j || !j->is_object()) std::abort();
    for (const auto& [key, value] : set) {
      if (!j->contains(key) || (*j)[key] != value) std::abort();
    }
  }

  // Adding a block is idempotent, and taking it out again gives what was there without it,
  // ending in one line feed.
  std::string without = protect::removeHostsBlocks(text);
  std::string with = protect::withHostsBlock(text, {"evil-c2.xyz"});
  if (protect::withHostsBlock(with, {"evil-c2.xyz"}) != with) std::abort();
  while (!without.empty() && without.back() == '\n') without.pop_back();
  if (!without.empty()) without += '\n';
  if (protect::removeHostsBlocks(with) != without) std::abort();
  return 0;
}
