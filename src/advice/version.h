#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::advice {

// The numbers at the start of a version text ("1.2.3-rc" gives 1, 2, 3 and "-rc").
// A number too large for int64 counts as the largest int64.
struct LeadingNums {
  std::vector<std::int64_t> nums;
  std::string rest;  // the text after the last number; the whole text when there is none
};
LeadingNums leadingNums(std::string_view text);

// Semantic versions (npm, Go): numbers and the pre-release text; build metadata dropped.
struct Semver {
  std::vector<std::int64_t> nums;
  std::string pre;
};
Semver splitSemver(std::string_view version);
int compareSemver(std::string_view a, std::string_view b);

// npm's range grammar as package.json writes it: "||" alternatives of space-separated
// comparators (=, <, <=, >, >=), caret, tilde ("~" and "~>"), x-ranges ("1.x", "1.2.*",
// "*", "") and hyphen ranges ("1.2 - 2"). A pre-release version satisfies a set only when a
// comparator of that set names a pre-release of the same major.minor.patch. *parsed (when
// given) says whether the range and version were both understood; tags, URLs, "file:" and
// the like are not, and give false.
bool SatisfiesNpmRange(std::string_view range, std::string_view version, bool* parsed = nullptr);

// Whether some version beginning with prefix ("4.2." for 4.2.x, "1.0.0-" for the
// pre-releases of 1.0.0) may satisfy the npm range. Errs on the side of yes: only a range
// that plainly excludes every such version gives false, and texts not understood give true.
// *parsed as above.
bool NpmRangeMayMatchPrefix(std::string_view range, std::string_view prefix,
                            bool* parsed = nullptr);

// Composer versions: dev < alpha < beta < RC < stable < patch.
struct ComposerVersion {
  std::vector<std::int64_t> nums;
  int stability = 4;  // dev 0, alpha 1, beta 2, rc 3, stable 4, patch 5
  std::int64_t stabilityNum = 0;
};
ComposerVersion parseComposer(std::string_view version);
int compareComposer(std::string_view a, std::string_view b);

// PEP 440 versions; a local version ("+...") is ignored.
struct PEP440Version {
  std::int64_t epoch = 0;
  std::vector<std::int64_t> release;
  int preKind = 3;  // -1 dev release without pre or post, 0 a, 1 b, 2 rc, 3 none
  std::int64_t preNum = 0;
  std::int64_t post = -1;  // -1: none
  std::int64_t dev = -1;   // -1: none, which sorts above every dev number
};
PEP440Version parsePEP440(std::string_view version);
int comparePEP440(std::string_view a, std::string_view b);

// The order of the ecosystem: PEP 440 for "PyPI", Composer for "Packagist", semantic
// versions for every other one. -1, 0 or 1.
int compareVersions(std::string_view ecosystem, std::string_view a, std::string_view b);

}  // namespace qv::advice
