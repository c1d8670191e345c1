// The malicious-package list. An input that starts like gzip is read as the compressed
// file; anything else is taken as the document and compressed first, so the fuzzer reaches
// the JSON reader.

#include "malpkgs/malpkgs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "helpers/gzip.h"
#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto t = ParseRFC3339(text)) FormatRFC3339(*t);
  malpkgs::Normalize("PyPI", text);

  std::optional<std::string> packed;
  if (!text.starts_with("\x1f\x8b")) {
    if (auto z = helpers::Gzip(text, 1)) packed = std::move(*z);
  }
  auto list = malpkgs::Parse(packed ? std::string_view(*packed) : text);
  if (!list) return 0;
  list->Match("npm", text, "1.0.0");
  list->Match("PyPI", text, "*");
  for (const auto& [eco, pkgs] : list->Ecosystems()) {
    for (const auto& [name, versions] : pkgs) {
      list->Match(eco, name, versions.empty() ? "" : versions.front());
    }
  }
  list->Encode();
  return 0;
}
