// The marker prefilter must answer exactly as the combined marker expression does. Each
// input is checked against the built-in indicator set, and its first line is also tried as
// a marker pattern of its own over the rest of the input.

#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "iocs/iocs.h"
#include "support.h"

using namespace qv;

namespace {

void same(const iocs::IOCs& I, std::string_view text) {
  if (I.MatchMarker(text) != RE2::PartialMatch(text, *I.Marker)) std::abort();
}

const iocs::IOCs& builtin() {
  static const iocs::IOCsPtr set = [] {
    auto r = iocs::Parse(iocs::BuiltinJSON(), "bundled");
    if (!r) std::abort();
    return *r;
  }();
  return *set;
}

// A minimal indicator document whose only marker pattern is pattern. The generic rules get
// one small value each, so the built-in defaults are not compiled for every input.
std::string documentWith(std::string_view pattern) {
  return R"({"version": "2026.01.01.1", "literal_signatures": ["x"], "config_files": ["a"],)"
         R"( "download_exec_regexes": ["zq"], "exec_sink_regexes": ["zq"],)"
         R"( "ai_cli_abuse_regexes": ["zq"], "marker_regexes": [)" +
         DumpJson(Json(std::string(pattern))) + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  same(builtin(), text);

  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto set = iocs::Parse(documentWith(text.substr(0, nl)), "fuzz");
  if (set) same(**set, text.substr(nl + 1));
  return 0;
}
