#pragma once

// The pre-commit check: each staged file is scanned as it is on disk and as it is staged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace qv::cli {

// Larger staged contents are scanned only in the working tree.
inline constexpr int64_t kStagedLimit = 20LL << 20;

// The staged content of a path, or nothing when it is larger than kStagedLimit.
Result<std::optional<std::string>> stagedBlob(const std::string& top, const std::string& path);

// A staged path is copied below the staging folder only when it is relative and has no
// ".." element, so it cannot lead out of it.
bool safeStagedPath(std::string_view path);

int cmdCheckStaged(const std::vector<std::string>& args);

}  // namespace qv::cli
