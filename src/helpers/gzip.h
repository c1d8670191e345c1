#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::helpers {

// zlib's default compression level.
inline constexpr int kGzipDefaultLevel = -1;

// data as one gzip member, compressed at level (1 fastest to 9 smallest).
Result<std::string> Gzip(std::string_view data, int level = kGzipDefaultLevel);

// The content of a whole gzip stream whose members may follow one another, as at most
// max+1 bytes, so that a caller sees a larger content without unpacking all of it. The
// errors read as Go's gzip reader words them: "EOF" for no input, "unexpected EOF" for a
// cut-off stream, "gzip: invalid header", "gzip: invalid checksum".
Result<std::string> Gunzip(std::string_view data, std::int64_t max);

}  // namespace qv::helpers
