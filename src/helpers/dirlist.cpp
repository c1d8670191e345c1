#include "helpers/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "base/fd.h"
#include "base/nanos.h"
#include "base/path.h"
#include "base/trail.h"

namespace qv::helpers {

int ListError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool ListDirFd(int fd, std::vector<DirEntry>& out) {
  out.clear();
  // Straight from the descriptor, from the folder's beginning: a caller may have listed it
  // before. A folder that cannot be read at all fails; one whose reading breaks off later
  // gives what was read, as a directory stream would.
  ::lseek(fd, 0, SEEK_SET);
  alignas(8) char buf[32768];
  for (bool first = true;; first = false) {
    ssize_t got = ::getdents64(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && first) return false;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) type = DT_DIR;
          if (S_ISLNK(st.st_mode)) type = DT_LNK;
        }
      }
      out.push_back({std::string(name), type == DT_DIR, type == DT_LNK});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return true;
}

namespace {

// Whether a relative name can be looked up below its listed folder: no absolute path, no
// empty, "." or ".." step, which a listing would not show.
bool plainRelative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view step = name.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

struct NameLookup::node {
  // Base name -> the indexes of the names that end here (a list may repeat a name).
  std::unordered_map<std::string, std::vector<size_t>> files;
  std::unordered_map<std::string, std::unique_ptr<node>> dirs;
};

NameLookup::NameLookup(std::vector<std::string> names)
    : names_(std::move(names)), root_(std::make_unique<node>()) {
  for (size_t i = 0; i < names_.size(); i++) {
    std::string_view n = names_[i];
    if (!plainRelative(n)) {
      odd_.push_back(i);
      continue;
    }
    node* at = root_.get();
    size_t slash;
    while ((slash = n.find('/')) != std::string_view::npos) {
      auto& next = at->dirs[std::string(n.substr(0, slash))];
      if (!next) next = std::make_unique<node>();
      at = next.get();
      n.remove_prefix(slash + 1);
    }
    at->files[std::string(n)].push_back(i);
  }
}

NameLookup::~NameLookup() = default;

void NameLookup::statBelow(const std::string& path, const node& n,
                           std::vector<std::optional<struct stat>>& out) const {
  for (const auto& [base, idx] : n.files) {
    struct stat st {};
    NoteRead(path, base);
    if (::stat(JoinPath(path, base).c_str(), &st) != 0) continue;
    for (size_t i : idx) out[i] = st;
  }
  for (const auto& [name, sub] : n.dirs) statBelow(JoinPath(path, name), *sub, out);
}

namespace {

// A folder's listing may have changed when its status did. Its times come from a coarse
// clock, so a change in the same tick as the listing leaves them as they were: a folder
// changed less than this long before it was listed is listed again next time.
constexpr int64_t kSettled = 2'000'000'000;

}  // namespace

struct NameLookup::Memo::seen {
  struct folder {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime = 0, ctime = 0;
    std::vector<std::string> present;  // the names of the plan the listing held
  };
  std::unordered_map<const NameLookup::node*, folder> folders;
};

NameLookup::Memo::Memo() : s_(std::make_unique<seen>()) {}
NameLookup::Memo::~Memo() = default;
NameLookup::Memo::Memo(Memo&&) noexcept = default;
NameLookup::Memo& NameLookup::Memo::operator=(Memo&&) noexcept = default;

void NameLookup::visit(const std::string& path, const node& n, Memo* memo,
                       std::vector<std::optional<struct stat>>& out) const {
  auto take = [&](int fd, const std::string& name) {
    if (auto f = n.files.find(name); f != n.files.end()) {
      struct stat st {};
      NoteRead(path, name);
      int rc =
          fd >= 0 ? ::fstatat(fd, name.c_str(), &st, 0) : ::stat(JoinPath(path, name).c_str(), &st);
      if (rc == 0) {
        for (size_t i : f->second) out[i] = st;
      }
    }
    if (auto d = n.dirs.find(name); d != n.dirs.end()) {
      visit(JoinPath(path, name), *d->second, memo, out);
    }
  };
  Memo::seen::folder* known = nullptr;
  if (memo != nullptr && memo->s_) {
    auto it = memo->s_->folders.find(&n);
    if (it != memo->s_->folders.end()) known = &it->second;
  }
  NoteRead(path);
  if (known != nullptr) {
    struct stat ds {};
    if (::stat(path.c_str(), &ds) == 0 && ds.st_dev == known->dev && ds.st_ino == known->ino &&
        Nanos(ds.st_mtim) == known->mtime && Nanos(ds.st_ctim) == known->ctime) {
      for (const std::string& name : known->present) take(-1, name);
      return;
    }
  }

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (memo != nullptr && memo->s_) memo->s_->folders.erase(&n);
    // A folder that can be passed through but not read still answers by name.
    if (errno == EACCES) statBelow(path, n, out);
    return;
  }
  // The status comes before the listing: a change while listing shows next time.
  struct stat ds {};
  const bool stamped = memo != nullptr && memo->s_ && ::fstat(fd.Get(), &ds) == 0;
  const int64_t now = NowNanos();
  std::vector<std::string> present;
  alignas(8) char buf[16384];
  for (;;) {
    ssize_t got = ::getdents64(fd.Get(), buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string name(e->d_name);
      if (!n.files.contains(name) && !n.dirs.contains(name)) continue;
      take(fd.Get(), name);
      present.push_back(std::move(name));
    }
  }
  if (!stamped) return;
  const int64_t changed = std::max(Nanos(ds.st_mtim), Nanos(ds.st_ctim));
  if (now - changed < kSettled) {
    memo->s_->folders.erase(&n);
  } else {
    memo->s_->folders[&n] = {ds.st_dev, ds.st_ino, Nanos(ds.st_mtim), Nanos(ds.st_ctim),
                             std::move(present)};
  }
}

std::vector<std::optional<struct stat>> NameLookup::Stat(const std::string& dir, Memo* memo) const {
  std::vector<std::optional<struct stat>> out(names_.size());
  for (size_t i : odd_) {
    struct stat st {};
    NoteRead(dir, names_[i]);
    if (::stat(JoinPath(dir, names_[i]).c_str(), &st) == 0) out[i] = st;
  }
  if (root_->files.empty() && root_->dirs.empty()) return out;
  visit(dir, *root_, memo, out);
  return out;
}

}  // namespace qv::helpers
