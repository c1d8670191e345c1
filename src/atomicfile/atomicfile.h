#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::atomicfile {

// WriteMode replaces path with data in one rename: the data goes to a temporary file
// beside the target, is flushed to stable storage, given mode and renamed over the
// target. Missing folders are created with mode 0700. On failure the target keeps its
// old content and no temporary file is left behind.
// Temporary files of this program that a killed writer left beside the target (older than
// a minute) are removed first.
Status WriteMode(const std::string& path, std::string_view data, mode_t mode);

// WriteWith is WriteMode for content produced as it is written: fill writes it into fd,
// the open temporary file named tmpName, and leaves fd open.
Status WriteWith(const std::string& path, mode_t mode,
                 const std::function<Status(int fd, const std::string& tmpName)>& fill);

// Removes the temporary files a killed writer left in dir for targets whose base name
// matches the shell pattern: "<base>.tmp-<digits>", regular files owned by this user,
// unchanged for over a minute. Links and folders are left alone and never followed.
void RemoveStaleTemps(const std::string& dir, const std::string& basePattern);

}  // namespace qv::atomicfile
