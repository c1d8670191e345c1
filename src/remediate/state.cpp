#include "remediate/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "helpers/helpers.h"
#include "journal/journal.h"
#include "protect/nofollow.h"
#include "remediate/remediate.h"

namespace qv::remediate {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFile = "github-clean-state.json";
constexpr const char* kClonesDir = "github-clean-clones";
constexpr int64_t kStateLimit = 64LL << 20;

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json findingList(const std::vector<findings::Finding>& v) {
  Json a = Json::array();
  for (const auto& f : v) a.push_back(findings::ToJson(f));
  return a;
}

std::string str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> strs(const Json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<findings::Finding> finds(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  auto r = findings::FindingsFromJson(*it);
  return r ? *r : std::vector<findings::Finding>{};
}

// An exclusive lock on a file beside the state, held for one read-change-write.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    if (path.empty()) return;
    (void)MkdirAll(DirName(path), 0700);
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

Repos readFile(const std::string& path) {
  auto text = helpers::ReadBytes(path, kStateLimit);
  if (!text) return {};
  auto r = ParseState(*text);
  return r ? *r : Repos{};
}

void fresh(RepoState& r, const std::string& iocsVer, const std::string& ver) {
  r = RepoState{};
  r.IOCs = iocsVer;
  r.Ver = ver;
}

RepoState& recordFor(Repos& repos, const std::string& key, const std::string& iocsVer,
                     const std::string& ver) {
  RepoState& r = repos[key];
  if (r.IOCs != iocsVer || r.Ver != ver) fresh(r, iocsVer, ver);
  return r;
}

struct cloneDir {
  std::string path;
  fs::file_time_type at;
  int64_t size = 0;
};

std::vector<cloneDir> listClones(const std::string& dir) {
  std::vector<cloneDir> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    out.push_back({it->path().string(), t, treeSize(it->path().string())});
  }
  return out;
}

}  // namespace

std::string sanitize(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (ok) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  if (out.size() > 60) out.resize(60);
  return out;
}

int64_t treeSize(const std::string& folder) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += st.st_size;
  }
  return total;
}

std::string DumpState(const Repos& repos) {
  Json rs = Json::object();
  for (const auto& [key, r] : repos) {
    Json br = Json::object();
    for (const auto& [name, b] : r.Branches) {
      Json o = Json::object();
      o["sha"] = b.SHA;
      o["status"] = b.Status;
      if (!b.Commit.empty()) o["commit"] = b.Commit;
      if (!b.Fixed.empty()) o["fixed"] = stringList(b.Fixed);
      if (!b.Findings.empty()) o["findings"] = findingList(b.Findings);
      o["at"] = b.At;
      br[name] = std::move(o);
    }
    Json o = Json::object();
    o["branches"] = std::move(br);
    if (!r.History.empty()) o["history"] = findingList(r.History);
    o["iocs"] = r.IOCs;
    o["ver"] = r.Ver;
    rs[key] = std::move(o);
  }
  Json doc = Json::object();
  doc["repos"] = std::move(rs);
  return DumpJson(doc, {.indent = 1});
}

qv::Result<Repos> ParseState(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("state: not an object");
  Repos out;
  auto rs = doc->find("repos");
  if (rs == doc->end() || !rs->is_object()) return out;
  for (const auto& [key, o] : rs->items()) {
    if (!o.is_object()) continue;
    RepoState r;
    r.IOCs = str(o, "iocs");
    r.Ver = str(o, "ver");
    r.History = finds(o, "history");
    if (auto br = o.find("branches"); br != o.end() && br->is_object()) {
      for (const auto& [name, b] : br->items()) {
        if (!b.is_object()) continue;
        BranchState s;
        s.SHA = str(b, "sha");
        s.Status = str(b, "status");
        s.Commit = str(b, "commit");
        s.Fixed = strs(b, "fixed");
        s.Findings = finds(b, "findings");
        s.At = str(b, "at");
        r.Branches[name] = std::move(s);
      }
    }
    out[key] = std::move(r);
  }
  return out;
}

State LoadState(const std::string& home) {
  State s;
  s.path_ = JoinPath(home, kStateFile);
  s.repos_ = readFile(s.path_);
  return s;
}

template <class Fn>
void State::mutate(Fn&& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  FileLock flock(path_);
  // What another process saved since we read wins for everything this change leaves alone.
  if (::access(path_.c_str(), F_OK) == 0) repos_ = readFile(path_);
  if (!fn(repos_)) return;
  if (path_.empty()) return;
  (void)atomicfile::WriteMode(path_, DumpState(repos_), 0600);
}

Repos State::RepoMap() const {
  std::lock_guard<std::mutex> lock(mu_);
  return repos_;
}

RepoState State::repo(const std::string& key, const std::string& iocsVer, const std::string& ver) {
  std::lock_guard<std::mutex> lock(mu_);
  return recordFor(repos_, key, iocsVer, ver);
}

void State::keep(const std::string& key, const std::string& iocsVer, const std::string& ver,
                 const std::map<std::string, std::string>& tips,
                 const std::vector<findings::Finding>& history, bool incomplete) {
  mutate([&](Repos& repos) {
    RepoState& r = recordFor(repos, key, iocsVer, ver);
    for (auto it = r.Branches.begin(); it != r.Branches.end();) {
      if (incomplete || !tips.count(it->first)) {
        it = r.Branches.erase(it);
      } else {
        ++it;
      }
    }
    r.History = history;
    return true;
  });
}

void State::record(const std::string& key, const std::string& iocsVer, const std::string& ver,
                   const Branch& b) {
  mutate([&](Repos& repos) {
    RepoState& r = recordFor(repos, key, iocsVer, ver);
    if (!b.SHA.empty() && (b.Status == "clean" || b.Status == "pushed" || b.Status == "manual")) {
      BranchState s;
      s.SHA = b.SHA;
      s.Status = b.Status;
      s.Commit = b.Commit;
      s.Fixed = b.Fixed;
      if (b.Status == "manual") s.Findings = b.Findings;
      s.At = journal::FormatTime(Clock::now());
      r.Branches[b.Name] = std::move(s);
    } else {
      r.Branches.erase(b.Name);
    }
    return true;
  });
}

std::vector<Progress> State::Progress() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<remediate::Progress> rows;
  for (const auto& [key, r] : repos_) {
    remediate::Progress p{key, 0, 0, 0, "", r.IOCs, r.Ver};
    for (const auto& [name, b] : r.Branches) {
      if (b.Status == "clean") {
        ++p.Clean;
      } else if (b.Status == "pushed") {
        ++p.Pushed;
      } else if (b.Status == "manual") {
        ++p.Manual;
      } else {
        continue;
      }
      p.Last = std::max(p.Last, b.At);
    }
    if (p.Clean + p.Pushed + p.Manual > 0) rows.push_back(std::move(p));
  }
  return rows;  // the map keeps keys in byte order
}

std::string State::clonesDir() const { return JoinPath(DirName(path_), kClonesDir); }

std::string State::clonePath(const std::string& key) const {
  return JoinPath(clonesDir(), sanitize(key) + "-" + helpers::SHA256Hex(key).substr(0, 8));
}

std::pair<int, int64_t> State::Clones() const {
  int n = 0;
  int64_t bytes = 0;
  for (const auto& c : listClones(clonesDir())) {
    ++n;
    bytes += c.size;
  }
  return {n, bytes};
}

std::pair<int, int64_t> State::PruneClones(Clock::duration maxAge, int64_t maxBytes, bool dryRun,
                                           Clock::time_point now) const {
  const std::string dir = clonesDir();
  auto clones = listClones(dir);
  int64_t total = 0;
  for (const auto& c : clones) total += c.size;
  std::sort(clones.begin(), clones.end(),
            [](const cloneDir& a, const cloneDir& b) { return a.at < b.at; });
  int n = 0;
  int64_t freed = 0;
  for (const auto& c : clones) {
    auto at =
        std::chrono::time_point_cast<Clock::duration>(fs::file_time_type::clock::to_sys(c.at));
    bool old = maxAge > Clock::duration::zero() && now - at > maxAge;
    bool big = maxBytes > 0 && total > maxBytes;
    if (!old && !big) continue;
    if (!dryRun && !protect::removeAll(c.path)) continue;
    ++n;
    freed += c.size;
    total -= c.size;
  }
  if (!dryRun) ::rmdir(dir.c_str());  // only succeeds when empty
  return {n, freed};
}

int State::DropStale(Clock::duration maxAge, bool dryRun, Clock::time_point now) {
  int n = 0;
  auto drop = [&](Repos& repos) {
    n = 0;
    for (auto it = repos.begin(); it != repos.end();) {
      std::string last;
      for (const auto& [name, b] : it->second.Branches) last = std::max(last, b.At);
      auto t = journal::ParseTime(last);
      if (!t || now - *t > maxAge) {
        ++n;
        if (!dryRun) {
          it = repos.erase(it);
          continue;
        }
      }
      ++it;
    }
    return !dryRun && n > 0;
  };
  if (dryRun) {
    Repos copy = RepoMap();
    drop(copy);
  } else {
    mutate(drop);
  }
  return n;
}

void State::Reset() {
  mutate([](Repos& repos) {
    repos.clear();
    return true;
  });
  (void)protect::removeAll(clonesDir());
}

void State::Forget(const std::vector<std::string>& keys) {
  mutate([&](Repos& repos) {
    for (const auto& k : keys) {
      repos.erase(k);
      (void)protect::removeAll(clonePath(k));
    }
    return true;
  });
}

}  // namespace qv::remediate
