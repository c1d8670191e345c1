#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::atomicfile {

// WriteMode replaces path with data in one rename: the data goes to a temporary file
// beside the target, is flushed to stable storage, given mode and renamed over the
// target. Missing folders are created with mode 0700. On failure the target keeps its
// old content and no temporary file is left behind.
Status WriteMode(const std::string& path, std::string_view data, mode_t mode);

}  // namespace qv::atomicfile
