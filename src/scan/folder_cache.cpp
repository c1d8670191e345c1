#include "scan/folder_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "base/fd.h"
#include "base/nanos.h"
#include "base/path.h"
#include "helpers/dirlist.h"
#include "scan/clean_cache.h"
#include "scan/repo.h"
#include "scan/repo_frame.h"
#include "scan/workers.h"

namespace qv::scan {

namespace {

// The digest fetched once: every folder takes one or two, and fetching by name each time
// costs about as much as a small folder's digest.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  return md.get();
}

// The bytes that stand for a walked folder or a list of paths: every variable-length piece
// carries its length, so two different sequences never give the same bytes.
class record {
 public:
  void number(int64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(std::string_view s) {
    number(static_cast<int64_t>(s.size()));
    bytes_.append(s);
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
  const std::string& Bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }
  void Reserve(size_t n) { bytes_.reserve(n); }

 private:
  std::string bytes_;
};

// SHA-256 of records fed one after another.
class digester {
 public:
  digester() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && sha256() != nullptr && EVP_DigestInit_ex(ctx_.get(), sha256(), nullptr) == 1;
  }
  void add(const std::string& bytes) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  std::optional<Digest32> done() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1 || n != 32) return std::nullopt;
    Digest32 out;
    std::copy(md, md + n, out.begin());
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// What the walk saw of one folder: its path and status, then each entry's name and status.
struct walked {
  std::string path;
  record bytes;
  std::vector<std::string> names;
  int64_t newest = 0;
  bool usable = true;  // no entry is a link to a folder
};

void describe(const std::string& path, int fd, const std::vector<Entry>& entries, walked& w) {
  w.path = path;
  // A name and a status or two each: one allocation for the lot.
  size_t size = path.size() + 64;
  for (const Entry& e : entries) size += e.Name.size() + 64;
  w.bytes.Reserve(size);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  w.bytes.text(path);
  w.newest = std::max(w.newest, w.bytes.status(rc, st, errno));
  w.names.reserve(entries.size());
  for (const Entry& e : entries) {
    w.names.push_back(e.Name);
    w.bytes.text(e.Name);
    rc = ::fstatat(fd, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    w.newest = std::max(w.newest, w.bytes.status(rc, st, errno));
    if (rc != 0 || !S_ISLNK(st.st_mode)) continue;
    rc = ::fstatat(fd, e.Name.c_str(), &st, 0);
    w.newest = std::max(w.newest, w.bytes.status(rc, st, errno));
    if (rc == 0 && S_ISDIR(st.st_mode)) w.usable = false;
  }
  std::sort(w.names.begin(), w.names.end());
}

// Path order step by step, the order in which a walk on one thread visits folders whose
// entries it takes in name order: "a", "a/b", "a-c".
bool walkOrder(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto rank = [](char c) {
      return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c));
    };
    return rank(x) < rank(y);
  });
}

// Takes what the walk saw of the folders, in walk order, into shape.
struct shaper {
  FolderShape& shape;
  digester d;
  bool rootSeen = false;

  void add(walked& w, bool root) {
    rootSeen = rootSeen || root;
    d.add(w.bytes.Bytes());
    shape.Newest = std::max(shape.Newest, w.newest);
    shape.Usable = shape.Usable && w.usable;
    shape.Listings[w.path] = std::move(w.names);
  }
  void finish() {
    shape.Usable = shape.Usable && rootSeen;
    if (auto digest = d.done()) {
      shape.Digest = *digest;
    } else {
      shape.Usable = false;
    }
  }
};

// The walk on several threads: each folder is listed by a job of its own and what they saw
// is put in walk order at the end.
void shapeSpread(const Repo& walk, int threads, shaper& out) {
  // The top folder may be given as a link, as for a walk; nothing below it is followed.
  UniqueFd top(::open(walk.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.Get() < 0) return;
  std::mutex mu;
  std::vector<walked> seen;
  workPool pool(threads);
  std::function<void(const std::string&, const std::string&, int)> visit =
      [&](const std::string& path, const std::string& rel, int depth) {
        // The top folder is listed through the descriptor already open.
        UniqueFd own(rel.empty() ? -1 : openBelow(top.Get(), rel));
        const int fd = rel.empty() ? top.Get() : own.Get();
        std::vector<Entry> entries;
        if (fd < 0 || !helpers::ListDirFd(fd, entries)) return;
        walked w;
        describe(path, fd, entries, w);
        own.Reset();
        for (const Entry& e : entries) {
          if (!entersFolder(walk, e)) continue;
          std::string child = JoinPath(path, e.Name);
          if (leftOut(walk, child, depth + 1)) continue;
          std::string childRel = rel.empty() ? e.Name : rel + "/" + e.Name;
          pool.Push([&visit, child = std::move(child), childRel = std::move(childRel), depth](int) {
            visit(child, childRel, depth + 1);
          });
        }
        std::lock_guard lock(mu);
        seen.push_back(std::move(w));
      };
  pool.Push([&](int) { visit(walk.Root, "", 0); });
  pool.Wait();
  std::sort(seen.begin(), seen.end(),
            [](const walked& a, const walked& b) { return walkOrder(a.path, b.path); });
  for (walked& w : seen) out.add(w, w.path == walk.Root);
}

}  // namespace

FolderShape ShapeOf(const Repo& walk, int threads) {
  FolderShape shape;
  shape.Taken = NowNanos();
  shaper out{shape, {}};
  if (threads > 1) {
    if (!leftOut(walk, walk.Root, 0)) shapeSpread(walk, threads, out);
  } else {
    walked w;  // one for every folder, its buffer kept
    walkFolders(walk, [&](const std::string& dir, int fd, const std::vector<Entry>& entries) {
      w.bytes.Clear();
      w.names.clear();
      w.newest = 0;
      w.usable = true;
      describe(dir, fd, entries, w);
      out.add(w, dir == walk.Root);
      return true;
    });
  }
  out.finish();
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

std::pair<std::optional<Digest32>, int64_t> StatusDigest(const std::vector<std::string>& paths) {
  record r;
  int64_t newest = 0;
  for (const std::string& p : paths) {
    r.text(p);
    struct stat st {};
    int rc = ::lstat(p.c_str(), &st);
    newest = std::max(newest, r.status(rc, st, errno));
    rc = ::stat(p.c_str(), &st);
    newest = std::max(newest, r.status(rc, st, errno));
  }
  digester d;
  d.add(r.Bytes());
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
  auto it = m_.find(std::hash<std::string>{}(dir));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void FolderResults::Remember(const std::string& dir, KeptFolder k) {
  std::unique_lock lock(mu_);
  m_[std::hash<std::string>{}(dir)] = std::move(k);
}

void FolderResults::Forget(const std::string& dir) {
  std::unique_lock lock(mu_);
  m_.erase(std::hash<std::string>{}(dir));
}

void FolderResults::KeepOnly(const std::vector<std::string>& dirs) {
  std::unordered_set<uint64_t> keep;
  for (const std::string& d : dirs) keep.insert(std::hash<std::string>{}(d));
  std::unique_lock lock(mu_);
  std::erase_if(m_, [&](const auto& e) { return !keep.contains(e.first); });
}

size_t FolderResults::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

}  // namespace qv::scan
