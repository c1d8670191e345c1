#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "scan/history.h"

namespace qv::scan {

// HistoryCache keeps each repository's complete history-pass result while its refs, HEAD
// and shallow state, the indicator version and the pass revision stay the same. It lives
// in "history-cache.json" of the home folder, holds at most 500 entries (least recently
// used out) and locks itself, so several scanners may share one.
class HistoryCache {
 public:
  static constexpr size_t kMaxEntries = 500;
  static constexpr const char* kPassVersion = "2";

  struct Entry {
    std::string Fingerprint;
    std::string IOCVersion;
    std::string PassVersion;
    int64_t Used = 0;
    HistoryReport Report;
  };

  // An empty cache when the file is missing or damaged; never fails.
  static HistoryCache Open(const std::string& dataDir);
  HistoryCache() = default;
  HistoryCache(HistoryCache&& o) noexcept;

  std::optional<HistoryReport> Get(const std::string& folder, const std::string& fingerprint,
                                   const std::string& iocVersion);
  // Keeps only complete reports with a fingerprint.
  void Put(const std::string& folder, const std::string& fingerprint, const std::string& iocVersion,
           const HistoryReport& report);
  Status Save();

  const std::string& Path() const { return path_; }
  size_t Size() const;

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  int64_t clock_ = 0;
};

// OpenHistoryCache opens the cache of a data folder (the home folder).
inline HistoryCache OpenHistoryCache(const std::string& dataDir) {
  return HistoryCache::Open(dataDir);
}

// Parses the cache file's JSON; members that are null are dropped. Fails when the document
// is not an object of entries.
Result<std::map<std::string, HistoryCache::Entry>> ParseHistoryCache(std::string_view text);

// A digest of the repository's refs, HEAD and shallow file, through runGit; empty when it
// cannot be computed (caching is then off for the folder).
std::string refsFingerprint(const std::string& folder);

}  // namespace qv::scan
