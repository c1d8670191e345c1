#include "scan/clean_cache.h"

#include "base/nanos.h"

namespace qv::scan {

namespace {

// Dropped whole at this size rather than pruned; four numbers a record stay small.
constexpr size_t kMaxCleanRecords = 300000;

}  // namespace

fileStamp stampOf(const struct stat& facts) {
  return fileStamp{static_cast<int64_t>(facts.st_size), Nanos(facts.st_mtim), Nanos(facts.st_ctim),
                   static_cast<uint64_t>(facts.st_ino)};
}

uint64_t cleanKey(std::string_view path, std::string_view kind) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (char c : kind) mix(static_cast<unsigned char>(c));
  mix(0);
  for (char c : path) mix(static_cast<unsigned char>(c));
  return h;
}

bool CleanFiles::Clean(const iocs::IOCsPtr& set, std::string_view path, std::string_view kind,
                       const struct stat& facts) const {
  const uint64_t key = cleanKey(path, kind);
  std::shared_lock lock(mu_);
  if (!set || set != iocs_) return false;
  auto it = m_.find(key);
  return it != m_.end() && it->second == stampOf(facts);
}

void CleanFiles::Remember(const iocs::IOCsPtr& set, std::string_view path, std::string_view kind,
                          const struct stat& facts) {
  const uint64_t key = cleanKey(path, kind);
  std::lock_guard lock(mu_);
  if (set != iocs_) {
    m_ = {};
    iocs_ = set;
  } else if (m_.size() >= kMaxCleanRecords) {
    m_ = {};
  }
  m_[key] = stampOf(facts);
}

void CleanFiles::Forget(std::string_view path, std::string_view kind) {
  std::lock_guard lock(mu_);
  m_.erase(cleanKey(path, kind));
}

bool Clean(const CleanFiles* cache, const iocs::IOCsPtr& set, std::string_view path,
           std::string_view kind, const struct stat& facts) {
  return cache != nullptr && cache->Clean(set, path, kind, facts);
}

void Remember(CleanFiles* cache, const iocs::IOCsPtr& set, std::string_view path,
              std::string_view kind, const struct stat& facts) {
  if (cache != nullptr) cache->Remember(set, path, kind, facts);
}

void Forget(CleanFiles* cache, std::string_view path, std::string_view kind) {
  if (cache != nullptr) cache->Forget(path, kind);
}

}  // namespace qv::scan
