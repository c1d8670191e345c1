#include "helpers/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "base/fd.h"
#include "base/path.h"

namespace qv::helpers {

bool ListDirFd(int fd, std::vector<DirEntry>& out) {
  out.clear();
  int own = ::dup(fd);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return false;
  }
  // A duplicate shares the reading position; a caller may have listed this folder before.
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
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
  ::closedir(d);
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
    if (::stat(JoinPath(path, base).c_str(), &st) != 0) continue;
    for (size_t i : idx) out[i] = st;
  }
  for (const auto& [name, sub] : n.dirs) statBelow(JoinPath(path, name), *sub, out);
}

void NameLookup::visit(int fd, const std::string& path, const node& n,
                       std::vector<std::optional<struct stat>>& out) const {
  alignas(8) char buf[16384];
  for (;;) {
    ssize_t got = ::getdents64(fd, buf, sizeof buf);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (auto f = n.files.find(name); f != n.files.end()) {
        struct stat st {};
        if (::fstatat(fd, name, &st, 0) == 0) {
          for (size_t i : f->second) out[i] = st;
        }
      }
      if (auto d = n.dirs.find(name); d != n.dirs.end()) {
        std::string sub = JoinPath(path, name);
        UniqueFd child(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (child.Get() >= 0) {
          visit(child.Get(), sub, *d->second, out);
        } else if (errno == EACCES) {
          // A folder that can be passed through but not read still answers by name.
          statBelow(sub, *d->second, out);
        }
      }
    }
  }
}

std::vector<std::optional<struct stat>> NameLookup::Stat(const std::string& dir) const {
  std::vector<std::optional<struct stat>> out(names_.size());
  for (size_t i : odd_) {
    struct stat st {};
    if (::stat(JoinPath(dir, names_[i]).c_str(), &st) == 0) out[i] = st;
  }
  if (root_->files.empty() && root_->dirs.empty()) return out;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() >= 0) {
    visit(fd.Get(), dir, *root_, out);
  } else if (errno == EACCES) {
    statBelow(dir, *root_, out);
  }
  return out;
}

}  // namespace qv::helpers
