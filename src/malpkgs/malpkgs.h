#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

// The malicious-package list: releases that public registries published and that were
// reported as malware, with their advisory identifiers. The vendor ships it as a signed,
// gzip-compressed JSON file ("malpkgs.json.gz" beside "malpkgs.json.gz.sig").
namespace qv::malpkgs {

inline constexpr std::string_view kFileName = "malpkgs.json.gz";
inline constexpr std::string_view kSigName = "malpkgs.json.gz.sig";

inline constexpr std::int64_t kMaxCompressed = 32LL << 20;  // 32 MiB
inline constexpr std::int64_t kMaxUnpacked = 256LL << 20;   // 256 MiB

// ecosystem name -> package name -> listed versions ("*" lists every version).
using EcosystemMap = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The document after decompression.
struct File {
  std::string version;
  Timestamp generated;
  EcosystemMap ecosystems;
  std::map<std::string, std::string> ids;  // "ecosystem/name" -> advisory identifier
  std::vector<std::string> guessed;        // "ecosystem/name" listed on the name alone
};

// The answer of a successful look-up.
struct Hit {
  std::string ID;        // empty when the list has no identifier for the package
  bool Guessed = false;  // the listing rests on the package name alone
};

// The list ready for look-ups; read-only once built, so any number of threads may share it.
class List {
 public:
  const std::string& Version() const { return file_.version; }
  const Timestamp& Generated() const { return file_.generated; }
  const EcosystemMap& Ecosystems() const { return file_.ecosystems; }
  const std::map<std::string, std::string>& IDs() const { return file_.ids; }
  const std::vector<std::string>& Guessed() const { return file_.guessed; }

  // The hit for a locked package, or nullopt when the release is not listed. Versions
  // compare as plain text ("1.0" is not "1.0.0").
  std::optional<Hit> Match(std::string_view ecosystem, std::string_view name,
                           std::string_view version) const;

  // True when the list was generated more than 14 days before now; a list without a
  // generation time is always stale.
  bool Stale(std::chrono::system_clock::time_point now) const;

  // The compressed bytes of the document.
  Result<std::string> Encode() const;

 private:
  friend Result<List> NewList(std::string version, Timestamp generated, EcosystemMap ecosystems,
                              std::map<std::string, std::string> ids,
                              std::vector<std::string> guessed);

  struct Entry {
    bool all = false;
    std::unordered_set<std::string> versions;
  };

  File file_;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> pkgs_;
  std::unordered_map<std::string, std::string> ids_;
  std::unordered_set<std::string> guessed_;
};

// The normalised form of a package name: PyPI lower-cased with runs of "-", "_" and "."
// made one "-"; Go and Packagist lower-cased; every other ecosystem unchanged.
std::string Normalize(std::string_view ecosystem, std::string_view name);

Result<List> NewList(std::string version, Timestamp generated, EcosystemMap ecosystems,
                     std::map<std::string, std::string> ids, std::vector<std::string> guessed);

// Reads the compressed list (at most 32 MiB, unpacked at most 256 MiB).
Result<List> Parse(std::string_view compressed);

// Reads "malpkgs.json.gz" from the folder, checks its signature against the built-in
// keys and parses it. A file that cannot be opened returns the open error unchanged;
// a missing file carries qv::ErrNotFound.
Result<List> Load(const std::filesystem::path& folder);

}  // namespace qv::malpkgs
