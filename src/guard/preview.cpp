#include "guard/preview.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "base/utf8.h"
#include "guard/guard.h"
#include "helpers/heuristics.h"
#include "localapi/errors.h"
#include "notify/notify.h"

namespace qv::guard {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> resolvePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string dropDots(std::string_view s) {
  if (endsWith(s, "...")) s.remove_suffix(3);
  return std::string(s);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the double-quoted literal at the start of s (backslash escapes as written by
// the scanners' %q); nothing when it does not decode.
std::optional<std::string> unquoteAt(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    auto hex = [&](size_t n) -> std::optional<uint32_t> {
      if (i + n >= s.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        int h = hexVal(s[i + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      return v;
    };
    switch (s[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(s[i] == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        utf8::Append(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void alertedFiles::remember(const findings::Finding& f) {
  if (f.Path.empty() || f.Path[0] != '/') return;
  alertedFile a;
  a.evidence = f.Meta.Evidence;
  a.reason = notify::reason(f);
  a.category = f.Category;
  if (auto real = resolvePath(f.Path)) {
    struct stat st {};
    if (::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      a.real = *real;
      a.fi = st;
    }
  }
  std::lock_guard lock(mu_);
  if (m_.count(f.Path)) order_.erase(std::find(order_.begin(), order_.end(), f.Path));
  m_[f.Path] = std::move(a);
  order_.push_back(f.Path);
  while (order_.size() > kAlertedFiles) {
    m_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::optional<alertedFile> alertedFiles::lookup(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = m_.find(path);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> openedPath(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
    return Fail(SysError("readlink " + link, errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<previewRead> readPreviewFile(const std::string& path, int64_t cap,
                                    const previewCheck& check) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    int e = errno;
    if (e == ENOENT) return Fail(Error(ErrNotFound, "open " + path + ": not found"));
    return Fail(SysError("lstat " + path, e));
  }
  if (!S_ISREG(before.st_mode)) return Fail(errNotRegular);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Fail(errNotRegular);  // a link swapped in since the check
    if (e == ENOENT) return Fail(Error(ErrNotFound, "open " + path + ": not found"));
    return Fail(SysError("open " + path, e));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("fstat " + path, errno));
  if (!S_ISREG(st.st_mode) || !sameFile(st, before)) return Fail(errNotRegular);
  if (check) {
    if (auto ok = check(fd, st); !ok) return Fail(ok.error());
  }
  previewRead out;
  out.content.resize(static_cast<size_t>(cap + 1));
  size_t got = 0;
  while (got < out.content.size()) {
    ssize_t r = ::read(fd, out.content.data() + got, out.content.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail(SysError("read " + path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.content.resize(got);
  out.size = std::max<int64_t>(st.st_size, static_cast<int64_t>(got));
  if (static_cast<int64_t>(got) > cap) {
    out.content.resize(static_cast<size_t>(cap));
    out.truncated = true;
  } else {
    out.truncated = out.size > cap;
  }
  return out;
}

std::string trimPartialRune(std::string content) {
  const size_t n = content.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(content[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    size_t need = b < 0x80             ? 1
                  : (b & 0xE0) == 0xC0 ? 2
                  : (b & 0xF0) == 0xE0 ? 3
                  : (b & 0xF8) == 0xF0 ? 4
                                       : 0;
    if (need > back) content.erase(n - back);
    return content;
  }
  return content;
}

std::vector<std::string> evidenceNeedles(std::string_view hint) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (s.size() > 3 && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  add(dropDots(hint));
  if (auto q = hint.find('"'); q != std::string_view::npos) {
    if (auto dec = unquoteAt(hint.substr(q))) add(dropDots(*dec));
  }
  for (std::string_view prefix : {"C2 host ", "C2 IP ", "C2 path "}) {
    if (hint.substr(0, prefix.size()) == prefix) add(dropDots(hint.substr(prefix.size())));
  }
  return out;
}

std::vector<int> flaggedLines(std::string_view text, const iocs::IOCs* ind,
                              const std::vector<std::string>& evidence) {
  std::vector<size_t> offsets;
  if (ind) offsets = helpers::EvidenceOffsets(text, *ind);
  size_t used = 0;
  for (const auto& hint : evidence) {
    for (const auto& needle : evidenceNeedles(hint)) {
      if (used >= kMaxNeedles) break;
      ++used;
      size_t from = 0;
      for (int n = 0; n < kMatchesPerNeedle; ++n) {
        size_t at = text.find(needle, from);
        if (at == std::string_view::npos) break;
        offsets.push_back(at);
        from = at + needle.size();
      }
    }
  }
  std::vector<int> lines;
  if (offsets.empty()) return lines;
  std::sort(offsets.begin(), offsets.end());
  int line = 1;
  size_t pos = 0;
  for (size_t off : offsets) {
    for (; pos < off && pos < text.size(); ++pos) {
      if (text[pos] == '\n') ++line;
    }
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

localapi::FilePreview buildPreview(std::string content, int64_t size, bool truncated,
                                   const iocs::IOCs* ind,
                                   const std::vector<std::string>& evidence) {
  localapi::FilePreview p;
  p.Size = size;
  p.Truncated = truncated;
  if (content.find('\0') < std::min(content.size(), kBinaryWindow)) {
    p.Binary = true;
    return p;
  }
  if (truncated) content = trimPartialRune(std::move(content));
  if (!utf8::Valid(content)) {
    p.Binary = true;
    return p;
  }
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      text += '\n';
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      text += content[i];
    }
  }
  p.Lines = flaggedLines(text, ind, evidence);
  p.Text = std::move(text);
  return p;
}

bool underPath(std::string_view path, std::string_view folder) {
  if (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (path == folder) return true;
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
         path[folder.size()] == '/';
}

bool previewOffLimitsFor(const std::string& path, const std::vector<std::string>& homes,
                         const std::vector<std::string>& blocked,
                         const std::vector<std::string>& allowed) {
  for (const auto& b : blocked) {
    if (!b.empty() && underPath(path, b)) return true;
  }
  for (std::string h : homes) {
    if (h.size() > 1 && h.back() == '/') h.pop_back();
    if (h.empty()) continue;
    const std::string lib = h + "/Library";
    if (!underPath(path, lib)) continue;
    bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
      return !a.empty() && underPath(a, lib) && underPath(path, a);
    });
    if (!ok) return true;
  }
  return false;
}

Result<std::string> quarantineRoot(const std::string& home, const std::string& qdir) {
  if (home.empty() || home[0] != '/' || qdir.empty() || qdir[0] != '/') {
    return Fail(errQuarantineNotPlain);
  }
  const std::string h = CleanPath(home);
  const std::string q = CleanPath(qdir);
  if (q == h || !underPath(q, h)) return Fail(errQuarantineNotPlain);
  std::string walk = h;
  std::string rest = q.substr(h.size() == 1 ? 1 : h.size() + 1);
  auto plainDir = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (!plainDir(walk)) return Fail(errQuarantineNotPlain);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    walk = JoinPath(walk, rest.substr(start, slash - start));
    if (!plainDir(walk)) return Fail(errQuarantineNotPlain);
    start = slash + 1;
  }
  // The trusted form: the home folder's own links resolved, the plain rest kept.
  auto real = resolvePath(h);
  if (!real) return Fail(errQuarantineNotPlain);
  return JoinPath(*real, rest);
}

std::vector<std::string> Guard::previewHomes() {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    if (h.empty()) return;
    out.push_back(h);
    if (auto r = resolvePath(h); r && *r != h) out.push_back(*r);
  };
  add(P.Home);
  if (const char* h = std::getenv("HOME")) add(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) add(pw->pw_dir);
  return out;
}

bool Guard::previewOffLimits(const std::string& path) {
  std::vector<std::string> blocked{DataDir};
  if (auto r = resolvePath(DataDir); r && *r != DataDir) blocked.push_back(*r);
  std::vector<std::string> allowed;
  for (const auto& root : roots()) {
    struct stat st {};
    if (root.empty() || ::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    allowed.push_back(root);
    if (auto r = resolvePath(root); r && *r != root) allowed.push_back(*r);
  }
  return previewOffLimitsFor(path, previewHomes(), blocked, allowed);
}

Result<localapi::FilePreview> Guard::finishPreview(const std::string& path,
                                                   const std::string& reason,
                                                   const std::vector<std::string>& evidence,
                                                   Result<previewRead> read) {
  if (!read) {
    if (!read.error().Is(ErrNotFound) && !read.error().Is(errNotRegular)) {
      Log("local API: file not shown: " + read.error().Text());
    }
    return Fail(ErrNotFound);
  }
  auto ind = IOCs();
  auto p = buildPreview(std::move(read->content), read->size, read->truncated, ind.get(), evidence);
  p.Path = path;
  p.Reason = reason;
  return p;
}

Result<localapi::FilePreview> Guard::previewCopy(const std::string& path, const std::string& reason,
                                                 const std::vector<std::string>& evidence,
                                                 const protect::Entry& entry) {
  if (!Prot) return Fail(ErrNotFound);
  auto qroot = quarantineRoot(DataDir, Prot->QDir);
  if (!qroot) return Fail(ErrNotFound);
  auto homes = previewHomes();
  auto check = [&](int fd, const struct stat&) -> Status {
    auto opened = openedPath(fd);
    if (!opened || *opened == *qroot || !underPath(*opened, *qroot) ||
        previewOffLimitsFor(*opened, homes, {}, {*qroot})) {
      return Fail(errChanged);
    }
    return {};
  };
  return finishPreview(path, reason, evidence, readPreviewFile(entry.Copy, kPreviewCap, check));
}

Result<localapi::FilePreview> Guard::previewAlerted(const std::string& path) {
  auto a = alerted.lookup(path);
  if (!a) return Fail(localapi::MakeError(localapi::ErrNotThisRun));
  if (a->category == "credential_exposure") {
    return Fail(localapi::MakeError(localapi::ErrSecretFile));
  }
  auto resolved = resolvePath(path);
  struct stat st {};
  if (!resolved && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto entry = Prot ? Prot->RestorableEntry(path) : std::nullopt;
    if (!entry) return Fail(ErrNotFound);
    std::string reason = a->reason;
    for (const auto* s : {&entry->Reason, &entry->Threat, &entry->Title}) {
      if (reason.empty()) reason = *s;
    }
    auto evidence = a->evidence;
    evidence.insert(evidence.end(), entry->Evidence.begin(), entry->Evidence.end());
    return previewCopy(path, reason, evidence, *entry);
  }
  if (!resolved || !a->fi || *resolved != a->real || previewOffLimits(*resolved)) {
    return Fail(ErrNotFound);
  }
  const struct stat fi = *a->fi;
  const std::string real = a->real;
  auto check = [&](int fd, const struct stat& now) -> Status {
    auto opened = openedPath(fd);
    if (!sameFile(now, fi) || !opened || *opened != real || previewOffLimits(*opened)) {
      return Fail(errChanged);
    }
    return {};
  };
  return finishPreview(path, a->reason, a->evidence, readPreviewFile(path, kPreviewCap, check));
}

Result<localapi::FilePreview> Guard::FilePreview(const std::string& source,
                                                 const std::string& path) {
  if (path.empty() || path[0] != '/' || CleanPath(path) != path ||
      path.find('\0') != std::string::npos) {
    return Fail(ErrNotFound);
  }
  if (source == "alert") return previewAlerted(path);
  if (source == "quarantine") {
    auto entry = Prot ? Prot->RestorableEntry(path) : std::nullopt;
    if (!entry) return Fail(ErrNotFound);
    std::string reason;
    for (const auto* s : {&entry->Reason, &entry->Threat, &entry->Title}) {
      if (reason.empty()) reason = *s;
    }
    return previewCopy(path, reason, entry->Evidence, *entry);
  }
  return Fail(localapi::MakeError(localapi::ErrInvalid));
}

}  // namespace qv::guard
