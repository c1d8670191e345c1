#include "helpers/helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "base/trail.h"

namespace qv::helpers {

NameSet::NameSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    names_.emplace_back(n);
    index_.emplace(n);
  }
}

bool Magic::Matches(std::string_view data) const {
  return data.size() >= off && data.size() - off >= sig.size() &&
         data.compare(off, sig.size(), sig) == 0;
}

namespace {

RE2::Options reOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

std::optional<std::string> realPath(const std::string& p) {
  NoteRead(p);
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

std::string homeDir() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

// Hands the bytes of fd to take, chunk by chunk, until max bytes, the end of the file or a
// read that would wait; false on a read error. The descriptor is non-blocking, so a pseudo
// file with nothing to give ends the read instead of holding it.
template <typename Take>
bool readChunks(int fd, int64_t max, Take take) {
  char buf[65536];
  int64_t total = 0;
  while (total < max) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(sizeof buf), max - total));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (n == 0) break;
    if (!take(buf, static_cast<size_t>(n))) return false;
    total += n;
  }
  return true;
}

bool readUpTo(int fd, int64_t max, std::string& out) {
  return readChunks(fd, max, [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
}

// Reads up to max bytes of fd into out straight into its buffer; false on a read error. A
// read that ends short exactly at the reported size is the end of the file, which spares a
// last read that would only confirm it; otherwise it goes on to the end, a read that would
// wait, or max.
bool readInto(int fd, int64_t max, int64_t size, std::string& out) {
  out.clear();
  size = std::max<int64_t>(size, 0);
  size_t total = 0;
  size_t room = static_cast<size_t>(std::min(max, size + 1));
  for (;;) {
    if (total == room) {
      if (static_cast<int64_t>(room) >= max) break;
      room = static_cast<size_t>(std::min<int64_t>(max, static_cast<int64_t>(room) * 2 + 65536));
    }
    out.resize(room);
    ssize_t n = ::read(fd, out.data() + total, room - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      out.resize(total);
      return false;
    }
    if (n == 0) break;
    const bool shortRead = static_cast<size_t>(n) < room - total;
    total += static_cast<size_t>(n);
    if (shortRead && static_cast<int64_t>(total) == size) break;
  }
  out.resize(total);
  return true;
}

// How far a read of want bytes may go: never past the reported size plus the margin.
int64_t readCap(const File& f, int64_t want) {
  const int64_t size = std::max<int64_t>(f.Size(), 0);
  return std::min(want, size > INT64_MAX - kReadMargin ? INT64_MAX : size + kReadMargin);
}

std::string_view currentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string hexDigest(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

const RE2& paddedCodeRe() {
  static const RE2 re(R"([ \t]{40,}\S)", reOptions());
  return re;
}
const RE2& blankRunRe() {
  static const RE2 re(R"([ \t]{32,})", reOptions());
  return re;
}
const RE2& hexNameRe() {
  static const RE2 re(R"(_0x[0-9a-fA-F]{4,6})", reOptions());
  return re;
}
const RE2& rotationLoopRe() {
  static const RE2 re(R"(while\s*\(\s*!!\s*\[\s*\]\s*\))", reOptions());
  return re;
}
const RE2& parseIntHexNameRe() {
  static const RE2 re(R"(parseInt\s*\(\s*_0x)", reOptions());
  return re;
}
const RE2& hexEscapeRe() {
  static const RE2 re(R"(\\x[0-9a-fA-F]{2})", reOptions());
  return re;
}
const RE2& unicodeEscapeRe() {
  static const RE2 re(R"(\\u[0-9a-fA-F]{4})", reOptions());
  return re;
}
const RE2& fromCharCodeRe() {
  static const RE2 re(R"(String\.fromCharCode\s*\()", reOptions());
  return re;
}
const RE2& packedLiteralRe() {
  static const RE2 re(R"((?:'[^'\n]{0,60}'|"[^"\n]{0,60}")\s*,\s*(?:'|"))", reOptions());
  return re;
}
const RE2& disguisedNumberRe() {
  static const RE2 re(
      R"(\b(?:parseInt|parseFloat|Number|Math\.(?:trunc|ceil|floor|max|min|round|abs))\s*\(\s*-?0x[0-9a-fA-F]+\s*\))",
      reOptions());
  return re;
}
const RE2& longHexStringRe() {
  static const RE2 re(R"(['"][0-9a-fA-F]{400,}['"])", reOptions());
  return re;
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string LowerExt(std::string_view path) { return AsciiLower(Ext(path)); }

std::string expand(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  std::string home = homeDir();
  if (home.empty()) return path;
  std::string rest = path.substr(1);
  if (rest.empty()) return CleanPath(home);
  return CleanPath(home + "/" + rest);
}

std::string clean(const std::string& path) {
  std::string p = path;
  if (p.empty() || p.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) p = std::string(buf) + "/" + p;
  }
  p = CleanPath(p);
  if (auto r = realPath(p)) return *r;
  std::string tail;
  std::string cur = p;
  for (;;) {
    std::string parent = DirName(cur);
    std::string base = BaseName(cur);
    if (parent == cur || base.empty() || base == "/" || base == ".") return p;
    tail = tail.empty() ? base : base + "/" + tail;
    if (auto r = realPath(parent)) return CleanPath(*r + "/" + tail);
    cur = parent;
  }
}

namespace {
// A root resolved once, with the paths its resolution read: a caller taking it from the cache
// depends on them as much as the first one did.
struct resolvedEntry {
  std::string path;
  std::vector<std::string> read;
};
}  // namespace

std::string resolvedRoot(const std::string& root) {
  static std::mutex mu;
  static std::unordered_map<std::string, resolvedEntry> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(root);
  if (it == cache.end()) {
    if (cache.size() > 1000) cache = {};
    Trail read;
    resolvedEntry r;
    {
      TrailScope scope(&read);
      std::string e = expand(root);
      r.path = e.empty() ? "" : clean(e);
    }
    r.read = read.Take();
    it = cache.emplace(root, std::move(r)).first;
  }
  if (Noting()) {
    for (const std::string& p : it->second.read) NoteRead(p);
  }
  return it->second.path;
}

bool IsUnder(const std::string& path, const std::vector<std::string>& roots, std::string_view os) {
  if (roots.empty()) return false;
  const bool fold = os == "windows";
  std::string p = clean(path);
  if (fold) p = AsciiLower(p);
  for (const std::string& root : roots) {
    std::string r = resolvedRoot(root);
    if (r.empty()) continue;
    if (fold) r = AsciiLower(r);
    if (p == r) return true;
    // A root that ends in the separator (the file system root) already carries it.
    if (r.back() == '/') {
      if (p.starts_with(r)) return true;
    } else if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool IsUnder(const std::string& path, const std::vector<std::string>& roots) {
  return IsUnder(path, roots, currentOS());
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    st_ = o.st_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> openRegular(const std::string& path) { return openRegularAt(AT_FDCWD, path, path); }

Result<File> openRegularAt(int dirFd, const std::string& name, const std::string& path) {
  // Non-blocking for good: a FIFO or device cannot hold up the open, nor a pseudo file
  // such as /proc/kmsg a read. Regular files on disk read the same either way.
  NoteRead(path);
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    Error e = SysError("open " + path, err);
    if (err == ENOENT) return Fail(Error(ErrNotFound, e.Text()));
    return Fail(e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("not a regular file");
  }
  return File(fd, st);
}

Result<std::string> ReadWhole(const std::string& path, int64_t limit) {
  auto f = openRegular(path);
  if (!f) return Fail(f.error());
  return ReadWholeFrom(*f, path, limit);
}

Result<std::string> ReadWholeFrom(const File& file, const std::string& path, int64_t limit) {
  if (limit < 0 || file.Size() > limit) {
    return Fail(Error(ErrTooLarge, fmt::format("{} is larger than {} bytes", path, limit)));
  }
  // Reaching the cap means the file holds more than the limit, or grew by the margin (or,
  // for a pseudo file, holds more than the margin): the content is not whole either way.
  const int64_t max = readCap(file, limit == INT64_MAX ? limit : limit + 1);
  std::string out;
  if (!readInto(file.Fd(), max, file.Size(), out)) return Fail(SysError("read " + path, errno));
  if (static_cast<int64_t>(out.size()) >= max) {
    return Fail(Error(ErrTooLarge, path + " grew while it was read"));
  }
  return out;
}

std::optional<std::string> ReadBytes(const std::string& path, int64_t limit) {
  auto r = ReadWhole(path, limit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string ReadText(const std::string& path, int64_t limit) {
  return ReadBytes(path, limit).value_or("");
}

std::string ReadTail(const std::string& path, int64_t n) {
  auto f = openRegular(path);
  if (!f || n <= 0) return "";
  const int64_t size = f->Size();
  const int64_t want = std::min(n, size);
  std::string out(static_cast<size_t>(want), '\0');
  int64_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(f->Fd(), out.data() + got, static_cast<size_t>(want - got),
                        static_cast<off_t>(size - want + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return "";
    }
    if (r == 0) break;
    got += r;
  }
  out.resize(static_cast<size_t>(got));
  return out;
}

std::optional<std::string> head(const std::string& path, int64_t n) {
  auto f = openRegular(path);
  if (!f) return std::nullopt;
  std::string out;
  if (n <= 0) return out;
  const int64_t max = readCap(*f, n);
  out.reserve(static_cast<size_t>(std::min(max, f->Size())));
  readUpTo(f->Fd(), max, out);
  return out;
}

namespace {

// Fetched once: a fetch by name for each digest costs about as much as the digest of a
// small file, and takes a lock that every scanning thread shares.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  return md ? md.get() : EVP_sha256();
}

}  // namespace

std::string SHA256(const std::string& path) {
  auto f = openRegular(path);
  if (!f || f->Size() > kMaxHashSize) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) return "";
  const bool ok = readChunks(f->Fd(), readCap(*f, kMaxHashSize + 1), [&](const char* p, size_t n) {
    return EVP_DigestUpdate(ctx.get(), p, n) == 1;
  });
  if (!ok) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  return hexDigest(md, len);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, sha256(), nullptr) != 1) return "";
  return hexDigest(md, len);
}

}  // namespace qv::helpers
