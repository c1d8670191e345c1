#pragma once

// Folders whose scan found nothing, with what that scan read, so that a later sweep can pass
// over a folder while nothing it read has changed: the status of every walked folder and of
// every entry in it, and the status of each path the scan read outside that walk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "iocs/iocs.h"
#include "malpkgs/malpkgs.h"

namespace qv::scan {

class Repo;

using Digest32 = std::array<unsigned char, 32>;  // SHA-256

// What a walk of a folder showed.
struct FolderShape {
  // SHA-256 over every walked folder's path and status and each of its entries' name and
  // status (a link's own and its target's).
  Digest32 Digest{};
  // False when the folder could not be walked, or holds a link to a folder: a read through
  // such a link sees files no walked listing shows.
  bool Usable = true;
  // When the walk began and the newest status change it saw, nanoseconds since 1970.
  int64_t Taken = 0;
  int64_t Newest = 0;
  // Each walked folder's entry names, sorted.
  std::unordered_map<std::string, std::vector<std::string>> Listings;
};

// Walks dir as walk walks it (walk is rooted at dir: Repo::walkerFor), on up to threads
// threads; the shape does not depend on how many.
FolderShape ShapeOf(const Repo& walk, int threads = 1);

// Whether the walk that gave shape already shows every change that could alter a read of
// path: path is dir, a walked folder, an entry of one, or lies under a name a walked folder
// does not hold.
bool Covers(const FolderShape& shape, const std::string& dir, std::string_view path);

// SHA-256 over each path's status, links followed and not (the failure's error number where
// there is none), and the newest status change among them.
// Nothing in place of the digest when it could not be made.
std::pair<std::optional<Digest32>, int64_t> StatusDigest(const std::vector<std::string>& paths);

// What is kept of one folder's clean scan.
struct KeptFolder {
  Digest32 Digest{};               // FolderShape::Digest
  std::vector<std::string> Extra;  // paths read outside the walk
  Digest32 ExtraDigest{};          // StatusDigest(Extra)
  int64_t Files = 0;               // files the scan checked by content
};

// Kept results in memory, shared by the guard's scanners on any thread. They hold for one
// indicator set, one package list and one set of scan settings; changing any of these
// drops them all.
class FolderResults {
 public:
  void Use(const iocs::IOCsPtr& set, const std::shared_ptr<const malpkgs::List>& mal,
           const std::string& settings);
  std::optional<KeptFolder> Find(const std::string& dir) const;
  void Remember(const std::string& dir, KeptFolder k);
  void Forget(const std::string& dir);
  // Drops the folders not in dirs: those a sweep no longer reaches.
  void KeepOnly(const std::vector<std::string>& dirs);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  // Held, not just compared: a freed set's address could come back as a new one.
  iocs::IOCsPtr iocs_;
  std::shared_ptr<const malpkgs::List> mal_;
  std::string settings_;
  // By the hash of the folder's path: two folders that share one only take each other's
  // place, as every digest holds the folder's path.
  std::unordered_map<uint64_t, KeptFolder> m_;
};

}  // namespace qv::scan
