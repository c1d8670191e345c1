#include "scan/folder_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "scan/clean_cache.h"
#include "scan/repo.h"
#include "scan/repo_frame.h"

namespace qv::scan {

namespace {

// The digest fetched once: every folder takes one or two, and fetching by name each time
// costs about as much as a small folder's digest.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  return md.get();
}

// SHA-256 fed piece by piece; every variable-length piece carries its length, so two
// different sequences never feed the same bytes.
class digester {
 public:
  digester() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && sha256() != nullptr && EVP_DigestInit_ex(ctx_.get(), sha256(), nullptr) == 1;
  }
  void number(int64_t v) { bytes(&v, sizeof v); }
  void text(std::string_view s) {
    number(static_cast<int64_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // A status, or the error number of a query that failed. Returns the change time.
  int64_t status(int rc, const struct stat& st, int err) {
    if (rc != 0) {
      number(-1);
      number(err);
      return 0;
    }
    const fileStamp s = stampOf(st);
    number(static_cast<int64_t>(st.st_dev));
    number(static_cast<int64_t>(s.ino));
    number(static_cast<int64_t>(st.st_mode));
    number(s.size);
    number(s.mtime);
    number(s.ctime);
    return s.ctime;
  }
  std::string done() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return "";
    return std::string(reinterpret_cast<const char*>(md), n);
  }

 private:
  void bytes(const void* p, size_t n) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

}  // namespace

FolderShape ShapeOf(const Repo& walk) {
  FolderShape shape;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  shape.Taken = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  digester d;
  bool rootSeen = false;
  walkFolders(walk, [&](const std::string& dir, int fd, const std::vector<Entry>& entries) {
    rootSeen = rootSeen || dir == walk.Root;
    struct stat st {};
    int rc = ::fstat(fd, &st);
    d.text(dir);
    shape.Newest = std::max(shape.Newest, d.status(rc, st, errno));
    auto& names = shape.Listings[dir];
    names.reserve(entries.size());
    for (const Entry& e : entries) {
      names.push_back(e.Name);
      d.text(e.Name);
      rc = ::fstatat(fd, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      shape.Newest = std::max(shape.Newest, d.status(rc, st, errno));
      if (rc != 0 || !S_ISLNK(st.st_mode)) continue;
      rc = ::fstatat(fd, e.Name.c_str(), &st, 0);
      shape.Newest = std::max(shape.Newest, d.status(rc, st, errno));
      if (rc == 0 && S_ISDIR(st.st_mode)) shape.Usable = false;
    }
    std::sort(names.begin(), names.end());
    return shape.Usable;
  });
  shape.Usable = shape.Usable && rootSeen;
  shape.Digest = d.done();
  if (shape.Digest.empty()) shape.Usable = false;
  return shape;
}

bool Covers(const FolderShape& shape, const std::string& dir, std::string_view path) {
  if (path == dir) return shape.Listings.contains(dir);
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!path.starts_with(prefix)) return false;
  std::string at = dir;
  for (std::string_view rest = path.substr(prefix.size()); !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Steps that do not name an entry are left to a status query of their own.
    if (name.empty() || name == "." || name == "..") return false;
    auto listed = shape.Listings.find(at);
    if (listed == shape.Listings.end()) return false;
    if (!std::binary_search(listed->second.begin(), listed->second.end(), name)) return true;
    if (at.empty() || at.back() != '/') at += '/';
    at += name;
    if (rest.empty()) return true;
  }
  return shape.Listings.contains(at);
}

std::pair<std::string, int64_t> StatusDigest(const std::vector<std::string>& paths) {
  digester d;
  int64_t newest = 0;
  for (const std::string& p : paths) {
    d.text(p);
    struct stat st {};
    int rc = ::lstat(p.c_str(), &st);
    newest = std::max(newest, d.status(rc, st, errno));
    rc = ::stat(p.c_str(), &st);
    newest = std::max(newest, d.status(rc, st, errno));
  }
  return {d.done(), newest};
}

void FolderResults::Use(const iocs::IOCsPtr& set, const std::shared_ptr<const malpkgs::List>& mal,
                        const std::string& settings) {
  {
    std::shared_lock lock(mu_);
    if (iocs_ == set && mal_ == mal && settings_ == settings) return;
  }
  std::unique_lock lock(mu_);
  if (iocs_ == set && mal_ == mal && settings_ == settings) return;
  m_.clear();
  iocs_ = set;
  mal_ = mal;
  settings_ = settings;
}

std::optional<KeptFolder> FolderResults::Find(const std::string& dir) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(dir);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void FolderResults::Remember(const std::string& dir, KeptFolder k) {
  std::unique_lock lock(mu_);
  m_[dir] = std::move(k);
}

void FolderResults::Forget(const std::string& dir) {
  std::unique_lock lock(mu_);
  m_.erase(dir);
}

void FolderResults::KeepOnly(const std::vector<std::string>& dirs) {
  std::unordered_set<std::string_view> keep(dirs.begin(), dirs.end());
  std::unique_lock lock(mu_);
  std::erase_if(m_, [&](const auto& e) { return !keep.contains(e.first); });
}

size_t FolderResults::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

}  // namespace qv::scan
