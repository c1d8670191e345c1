#pragma once

// Samples that the program flags are kept in the tree under their real name followed by
// kInertSuffix, a suffix no check reads, so that a scan of a clone stays clean; tests give
// them their real names again in a temporary folder.

#include <filesystem>
#include <string_view>

namespace qv::testing {

inline constexpr std::string_view kInertSuffix = ".inert";

// Copies the file or folder `from` to `to` (folders created as needed); every file whose
// name ends in kInertSuffix is written without it.
void CopySamples(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::testing
