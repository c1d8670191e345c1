#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "iocs/iocs.h"

namespace qv::scan {

// What decides whether a file changed since it was found clean.
struct fileStamp {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970-01-01 UTC
  int64_t ctime = 0;  // status change, nanoseconds
  uint64_t ino = 0;
  bool operator==(const fileStamp&) const = default;
};

// The stamp of a file from the facts its status query reported.
fileStamp stampOf(const struct stat& facts);

// 64-bit FNV-1a of kind, a zero byte and path.
uint64_t cleanKey(std::string_view path, std::string_view kind);

// Files the content checks found clean, in memory only, valid for one indicator set. Kinds
// are "file:" and the file role for the per-file checks, "editor" for editor extensions.
// Every operation locks, so one cache is shared by the guard's scanners on any thread.
class CleanFiles {
 public:
  // True when the file has a record under this kind with an equal stamp, made under this
  // very indicator set (identity, not version).
  bool Clean(const iocs::IOCsPtr& set, std::string_view path, std::string_view kind,
             const struct stat& facts) const;
  // Records the file as clean. A different indicator set voids every earlier record.
  void Remember(const iocs::IOCsPtr& set, std::string_view path, std::string_view kind,
                const struct stat& facts);
  void Forget(std::string_view path, std::string_view kind);

 private:
  mutable std::shared_mutex mu_;  // look-ups share it: every file of a sweep asks
  // Held, not just compared: a freed set's address could come back as a new set.
  iocs::IOCsPtr iocs_;
  std::unordered_map<uint64_t, fileStamp> m_;
};

// The same operations for a cache that may be absent (the scan command runs without one):
// with none, nothing is clean and nothing is kept.
bool Clean(const CleanFiles* cache, const iocs::IOCsPtr& set, std::string_view path,
           std::string_view kind, const struct stat& facts);
void Remember(CleanFiles* cache, const iocs::IOCsPtr& set, std::string_view path,
              std::string_view kind, const struct stat& facts);
void Forget(CleanFiles* cache, std::string_view path, std::string_view kind);

}  // namespace qv::scan
