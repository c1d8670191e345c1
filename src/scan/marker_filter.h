#pragma once

#include <re2/filtered_re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "iocs/iocs.h"
#include "scan/literal_set.h"

namespace qv::scan {

// The marker regexes of a set behind a literal screen: RE2's prefilter works out the literal
// parts every match of each regex holds, the caller's literal search looks for them along
// with its own literals, and only the regexes whose parts are all there, and whose required
// words without letters ("_$_") occur as well, run. The answer is MatchMarker's. Texts with one of
// the two characters that case folding turns into ASCII letters, or a set whose regexes have parts
// the screen cannot see, go to MatchMarker itself. Read-only once made, so one filter serves any
// number of threads.
class markerFilter {
 public:
  // Adds the literal parts to lits (before its Build); set must outlive the filter.
  markerFilter(const iocs::IOCs& set, LiteralSet& lits);
  markerFilter(const markerFilter&) = delete;
  markerFilter& operator=(const markerFilter&) = delete;

  // Whether a marker regex matches text; found is lits' Found over the same text, atoms a
  // scratch list kept by the caller.
  bool Matches(std::string_view text, const std::vector<char>& found,
               std::vector<int>& atoms) const;

 private:
  const iocs::IOCs& set_;
  re2::FilteredRE2 filter_;
  struct sign {
    std::string word;
    size_t rare;  // the offset of its rarest byte
  };
  std::vector<std::vector<sign>> signs_;  // per regex: its required words without letters
  uint32_t first_ = 0;                    // lits' id of the first part
  uint32_t parts_ = 0;
  bool whole_ = false;  // the screen cannot decide: every text goes to MatchMarker
};

// Whether text holds U+017F or U+212A, which fold onto "s" and "k" in a case-insensitive
// pattern and so escape a search for lower-cased words.
bool hasFoldingRune(std::string_view text);

}  // namespace qv::scan
