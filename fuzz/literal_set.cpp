// The literal search must report exactly the occurrences a plain search finds. Input: one
// flag byte (bit 0: screening with vector instructions, bit 1: literals fold letter case by
// default, bit 2: alternate the folding), then literals one per line up to an empty line,
// then the text.

#include "scan/literal_set.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "support.h"

using namespace qv;

namespace {

constexpr size_t kMaxLiterals = 64;

bool equalAt(std::string_view text, size_t at, std::string_view lit, bool fold) {
  for (size_t i = 0; i < lit.size(); ++i) {
    char a = text[at + i], b = lit[i];
    if (fold ? AsciiLower(a) != AsciiLower(b) : a != b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  if (in.empty()) return 0;
  const auto flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);

  std::vector<std::pair<std::string_view, bool>> lits;
  while (lits.size() < kMaxLiterals) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos || nl == 0) break;
    bool fold = (flags & 2) != 0;
    if ((flags & 4) && lits.size() % 2 == 1) fold = !fold;
    lits.emplace_back(in.substr(0, nl), fold);
    in.remove_prefix(nl + 1);
  }
  if (!in.empty() && in[0] == '\n') in.remove_prefix(1);
  const std::string_view text = in;

  scan::LiteralSet set;
  for (const auto& [lit, fold] : lits) set.Add(lit, fold);
  set.Build((flags & 1) != 0);

  std::set<std::pair<uint32_t, size_t>> want;
  for (uint32_t id = 0; id < lits.size(); ++id) {
    const auto& [lit, fold] = lits[id];
    if (lit.empty() || lit.size() > text.size()) continue;
    for (size_t at = 0; at + lit.size() <= text.size(); ++at) {
      if (equalAt(text, at, lit, fold)) want.emplace(id, at);
    }
  }

  std::set<std::pair<uint32_t, size_t>> got;
  set.Run(text, [&](uint32_t id, size_t at) {
    // Reported twice would be as wrong as not reported.
    if (!got.emplace(id, at).second) std::abort();
    return true;
  });
  if (got != want) std::abort();

  std::vector<char> found(lits.size(), 0);
  set.Found(text, found);
  for (uint32_t id = 0; id < lits.size(); ++id) {
    auto it = want.lower_bound({id, 0});
    const bool present = it != want.end() && it->first == id;
    if ((found[id] != 0) != present) std::abort();
  }
  return 0;
}
