#pragma once

// Known vulnerabilities and malware reports of locked packages, looked up in the public
// OSV service. Only public packages are sent, and of each only its ecosystem, name and
// version; answers are cached per lockfile content for a day and per record for a week.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "deps/deps.h"
#include "helpers/http.h"

namespace qv::osv {

inline constexpr std::string_view kDefaultAPI = "https://api.osv.dev";

// The two texts that reach the user.
inline constexpr std::string_view kNoConnection =
    "Please check your internet connection and try again.";
inline constexpr std::string_view kCheckFailed = "the package check could not be completed";
inline constexpr Sentinel ErrNoConnection{kNoConnection};
inline constexpr Sentinel ErrCheckFailed{kCheckFailed};

// Limits of one look-up.
inline constexpr size_t kBatchSize = 1000;          // queries per batch request
inline constexpr int kMaxPasses = 10;               // the first pass and nine for more pages
inline constexpr size_t kMaxIDs = 5000;             // records per lockfile
inline constexpr size_t kParallelFetches = 8;       // record fetches at a time
inline constexpr int64_t kBatchLimit = 32LL << 20;  // bytes of one batch answer
inline constexpr int64_t kRecordLimit = 4LL << 20;  // bytes of one record
inline constexpr auto kLockMaxAge = std::chrono::hours(24);
inline constexpr auto kVulnMaxAge = std::chrono::hours(24 * 7);

// One affected entry of a record, for the package it was kept for.
struct Affected {
  std::string Ecosystem;
  std::string Name;
  std::vector<std::string> Fixed;       // "fixed" events of the non-git ranges
  std::vector<std::string> Introduced;  // "introduced" events of the non-git ranges
  std::vector<std::string> Versions;    // versions the record enumerates

  bool operator==(const Affected&) const = default;
};

// One vulnerability or malware record kept for one locked package.
struct Vuln {
  std::string ID;
  std::string Summary;
  std::vector<std::string> Aliases;
  std::string Severity;  // "HIGH", "CRITICAL" or empty
  bool Malware = false;  // the identifier begins with "MAL-"
  bool Withdrawn = false;
  std::vector<osv::Affected> Affected;

  bool operator==(const Vuln&) const = default;
};

// A record as the service writes it, decoded as far as the look-up reads it.
struct Record {
  struct Range {
    std::string Type;
    std::vector<std::string> Introduced;  // non-empty "introduced" events, in order
    std::vector<std::string> Fixed;       // non-empty "fixed" events, in order
  };
  struct Entry {
    std::string Ecosystem;
    std::string Name;
    std::vector<Range> Ranges;
    std::vector<std::string> Versions;
  };
  struct Severity {
    std::string Type;
    std::string Score;
  };
  std::string ID;
  std::string Summary;
  std::vector<std::string> Aliases;
  std::string Withdrawn;
  std::vector<Severity> Severities;
  std::optional<Json> DatabaseSpecific;
  std::vector<Entry> Affected;
};

// Fails when the text is no JSON object or a field read has the wrong type.
Result<Record> DecodeRecord(std::string_view text);

// The package key: ecosystem, "/", name, "@", version.
std::string PackageKey(const deps::Package& p);

class Client {
 public:
  // Base address of the service; trailing "/" removed before use; empty: kDefaultAPI.
  std::string API;
  // Sends the requests; absent: a client with a 30-second limit per request.
  std::shared_ptr<const helpers::HttpClient> HTTP;
  // The cache folder; empty: no cache is read or written.
  std::string CacheDir;
  // The clock for cache ages; absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;

  // One list of kept records per package, in package order. Only public packages with an
  // ecosystem, name and version are looked up; no partial result comes with an error.
  Result<std::vector<std::vector<Vuln>>> Check(std::string_view lockKey,
                                               const std::vector<deps::Package>& packages) const;

  // The record identifiers of each package key, following pages for up to ten passes.
  Result<std::map<std::string, std::vector<std::string>>> queryBatch(
      const std::vector<std::string>& keys,
      const std::map<std::string, deps::Package>& byKey) const;

  // Every record that could be had, fetched up to eight at a time, and the first failure.
  struct Fetched {
    std::map<std::string, Record> records;
    std::optional<Error> err;
  };
  Fetched fetchVulns(const std::vector<std::string>& ids) const;

  // One exchange: the body of a 200 answer of at most limit bytes. status is set whenever
  // an answer came.
  Result<std::string> request(std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, int64_t limit,
                              long* status = nullptr) const;

  // Cached identifiers per package key when fresh (written at most 24 hours ago).
  std::optional<std::map<std::string, std::vector<std::string>>> loadLock(
      std::string_view key) const;
  void saveLock(std::string_view key,
                const std::map<std::string, std::vector<std::string>>& results) const;
  // A cached record's text when fresh (written at most 7 days ago).
  std::optional<std::string> loadVuln(std::string_view id) const;
  void saveVuln(std::string_view id, std::string_view raw) const;

 private:
  std::string base() const;
  std::chrono::system_clock::time_point now() const;
  const helpers::HttpClient& http() const;
};

// The record kept for the package: nothing for an empty or withdrawn record, or for one
// that is neither malware nor rated HIGH or CRITICAL.
std::optional<Vuln> convert(std::string_view id, const Record& rec, const deps::Package& pkg);

// "CRITICAL", "HIGH" or empty: the database's own word when it has one, else the highest
// CVSS score.
std::string severityOf(const Record& rec);

// The trimmed, upper-cased "severity" text of "database_specific" when it is one of LOW,
// MEDIUM, MODERATE, HIGH and CRITICAL.
std::optional<std::string> dbSeverity(const std::optional<Json>& databaseSpecific);

// The score of one severity entry: CVSS_V3 with a 3.0 or 3.1 vector, CVSS_V4 with a 4.0
// vector; nothing for other types or vectors that do not parse.
std::optional<double> cvssScore(std::string_view type, std::string_view vector);

}  // namespace qv::osv
