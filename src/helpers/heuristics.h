#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iocs/iocs.h"

namespace qv::helpers {

// A file that must quote indicators without being reported carries this in its first
// 512 bytes.
inline constexpr std::string_view AllowMarker = "quorvalith:allow-signatures";

// What a font, image or dictionary file really holds: "real", "code", "text" or "unknown",
// with a short description (empty for "real" and "unknown").
struct Asset {
  std::string Verdict;
  std::string Reason;
};

// Judges the first 8 KiB of the file at path against its extension. marker may be null;
// when set, a match of it is quoted in the reason of a "code" verdict.
Asset AssetVerdict(const std::string& path, const re2::RE2* marker);

// Whether the file exempts itself from signature checks with the allow marker. Config,
// entry and fake-font names, assets and web code files never do.
bool IsAllowlisted(const std::string& path, const iocs::IOCs& set);

// Human-readable evidence lines of the indicators found in text, at most max of them.
std::vector<std::string> Evidence(std::string_view text, const iocs::IOCs& set, int max);

// Byte offsets of every indicator hit in text, in rule order, at most 2000.
std::vector<size_t> EvidenceOffsets(std::string_view text, const iocs::IOCs& set);

// Whether an indicator URL path occurs in text as a whole path.
bool ContainsURLPath(std::string_view text, std::string_view path);
// Appends the start of every whole-path occurrence while out holds fewer than 2000.
void urlPathOffsets(std::string_view text, std::string_view path, std::vector<size_t>& out);

// One line of code with comments removed and string literals emptied.
std::string StripLiterals(std::string_view line);

// The first command-execution sink in code outside comments and literals, or empty.
std::string HiddenSink(std::string_view code, const iocs::IOCs& set);

// How machine-obfuscated a text looks: 0 to 13 points with the reasons in rule order.
// Callers count a text as obfuscated from 3 points.
struct Obfuscation {
  int Score = 0;
  std::vector<std::string> Reasons;
};
Obfuscation ObfuscationScore(std::string_view text);

// What HiddenSink and ObfuscationScore say of the hidden parts of one text: for a run of
// padding whose first character after the blanks is at from, the text from there to the
// end of its line with surrounding white space removed. Each line's facts are worked out
// once, so asking about every run of a long line costs about one reading of it. Positions
// must be asked in ascending order.
class HiddenTails {
 public:
  HiddenTails(std::string_view text, const iocs::IOCs& set);
  ~HiddenTails();
  HiddenTails(const HiddenTails&) = delete;
  HiddenTails& operator=(const HiddenTails&) = delete;

  std::string_view Hidden(size_t from);
  // HiddenSink of Hidden(from).
  std::string Sink(size_t from);
  // ObfuscationScore of Hidden(from).
  Obfuscation Score(size_t from);

 private:
  struct Line;
  Line& lineAt(size_t from);

  std::string_view text_;
  const iocs::IOCs& set_;
  std::unique_ptr<Line> line_;
};

// Where an injected payload begins in text (the response keeps what is before it), or -1.
int64_t PayloadCut(std::string_view text, const iocs::IOCs& set);
// The start of code hidden behind blank padding on the last line, or -1.
int64_t hiddenTailCut(std::string_view text, const iocs::IOCs& set);

}  // namespace qv::helpers
