/*
 * Handles "/" separated paths as plain text and creates folders. CleanPath is the core: JoinClean,
 * DirName and AbsPath build a string and hand it over for normalising, so symbolic links are not
 * resolved. AbsPath also asks for the current folder, and MkdirAll works on the file system and
 * reports failures through Status.
 */
#include "base/path.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qv {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Works as a stack of views into path. For "a/../../b", "a" is pushed and popped, the second
  // ".." is kept, then "b" follows, giving "../b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels a name but not an earlier "..", otherwise "../.." would collapse to
      // nothing.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string JoinClean(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string both;
  both.reserve(a.size() + 1 + b.size());
  both.append(a).push_back('/');
  both.append(b);
  return CleanPath(both);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The separator stays in the piece that is cleaned, so "/a" yields "/" and not the "." of an
  // empty string.
  return CleanPath(path.substr(0, i + 1));
}

namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string AbsPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return path.empty() ? "" : CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(path);
  return JoinClean(cwd, path);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir " + dir, ENOTDIR));
  }
  // The parent is what comes before the last element, trailing separators ignored.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // For "/a/b//c/" this finds the second slash before "c", and the parent passed on is "/a/b/".
  size_t slash = end == 0 ? std::string::npos : dir.rfind('/', end - 1);
  // A slash at 0 means the parent is the root, and none means the current folder. Both end the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat in isDir may overwrite errno.
    int err = errno;
    // Another process may have made it in the meantime.
    if (isDir(dir)) return {};
    return Fail(SysError("mkdir " + dir, err));
  }
  return {};
}

}  // namespace qv
