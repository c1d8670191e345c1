// The indicator file: decoding, validation and compilation, and the matchers of a set that
// compiles, run over the document's own text.

#include "iocs/iocs.h"

#include <cstdint>

#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  iocs::DecodeRaw(text);
  iocs::markerFacts(text);
  iocs::ValidDateVersion(text);
  iocs::ValidHost(text);
  iocs::ValidIP(text);
  iocs::Newer(text, "2026.01.01.1");
  iocs::Newer("2026.01.01.1", text);

  auto set = iocs::Parse(text, "fuzz");
  if (!set) return 0;
  const iocs::IOCs& I = **set;
  I.HasMarker(text);
  I.FindDownloadExec(text);
  I.FindAICLIAbuse(text);
  I.IsWormFile(text);
  I.MatchExfilRepo(text);
  I.IsConfig(text);
  I.IsEntry(text);
  return 0;
}
