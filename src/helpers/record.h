#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::helpers {

// The installer's record: the program copies it placed (or a verified self-update
// installed), each path with the SHA-256 of its content, in the home folder (mode 0600).
inline constexpr std::string_view kRecordFile = "installed-sha256.json";

// The recorded copies, path to lower-case hex hash, in file order. Broken text reads as
// empty; an entry whose hash is not 64 hex digits is left out.
std::vector<std::pair<std::string, std::string>> ParseRecord(std::string_view text);
std::string EncodeRecord(const std::vector<std::pair<std::string, std::string>>& rec);

// The paths of the copies recorded in the home folder; none when there is no readable record.
std::vector<std::string> RecordedCopies(const std::string& dataDir);

}  // namespace qv::helpers
