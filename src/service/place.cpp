#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/path.h"
#include "helpers/helpers.h"
#include "service/service.h"
#include "update/release.h"

namespace qv::service {

namespace {

constexpr int64_t kMaxRecord = 1024 * 1024;

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx newSha256() {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

std::string hexDigest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Copies src into a fresh dst (mode 0755), hashing what it copies.
Result<std::string> copyHashed(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Fail(SysError("open " + src, errno));
  ::unlink(dst.c_str());
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (out.Get() < 0) return Fail(SysError("open " + dst, errno));
  auto ctx = newSha256();
  if (!ctx) return Fail("sha256: out of memory");
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + src, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    if (auto w = WriteAll(out.Get(), std::string_view(buf, static_cast<size_t>(n))); !w)
      return Fail(w.error());
  }
  // The umask must not take the execute bits away from the copy.
  if (::fchmod(out.Get(), 0755) != 0) return Fail(SysError("chmod " + dst, errno));
  if (::fsync(out.Get()) != 0) return Fail(SysError("sync " + dst, errno));
  int fd = out.Release();
  if (::close(fd) != 0) return Fail(SysError("close " + dst, errno));
  return hexDigest(ctx.get());
}

std::vector<std::pair<std::string, std::string>> loadRecord(const std::string& dataDir,
                                                            std::string_view file = kRecordFile) {
  auto text = helpers::ReadWhole(JoinPath(dataDir, file), kMaxRecord);
  if (!text) return {};
  return ParseRecord(*text);
}

Status saveRecordEntry(const std::string& dataDir, const std::string& exe, const std::string& hash,
                       std::string_view file = kRecordFile) {
  auto rec = loadRecord(dataDir, file);
  bool found = false;
  for (auto& [p, h] : rec) {
    if (p == exe) {
      h = hash;
      found = true;
    }
  }
  if (!found) rec.emplace_back(exe, hash);
  return atomicfile::WriteMode(JoinPath(dataDir, file), EncodeRecord(rec), 0600);
}

// Whether path's current content is the one recorded for it in the record file.
bool recorded(const std::string& dataDir, const std::string& path, std::string_view file) {
  auto h = FileHash(path);
  if (!h) return false;
  for (const auto& [p, rh] : loadRecord(dataDir, file)) {
    if (p == path && rh == *h) return true;
  }
  return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Error NewerInstalled(std::string_view installed) {
  return Error(ErrNewerInstalled,
               "a newer version (" + std::string(installed) + ") is already installed");
}

Result<std::string> FileHash(const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Fail(SysError("open " + path, errno));
  auto ctx = newSha256();
  if (!ctx) return Fail("sha256: out of memory");
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  return hexDigest(ctx.get());
}

Status RecordInstalled(const std::string& dataDir, const std::string& exe) {
  auto h = FileHash(exe);
  if (!h) return Fail(h.error());
  return saveRecordEntry(dataDir, exe, *h);
}

bool IsRecorded(const std::string& dataDir, const std::string& exe) {
  return recorded(dataDir, exe, kRecordFile);
}

Status RecordUnit(const std::string& dataDir, const std::string& unit) {
  auto h = FileHash(unit);
  if (!h) return Fail(h.error());
  return saveRecordEntry(dataDir, unit, *h, kUnitRecordFile);
}

bool IsRecordedUnit(const std::string& dataDir, const std::string& unit) {
  return recorded(dataDir, unit, kUnitRecordFile);
}

std::string ParseVersionOutput(std::string_view out) {
  std::istringstream in{std::string(out)};
  std::string name, version;
  if (!(in >> name >> version) || name != "QuorValith") return "";
  if (version.starts_with('v')) version.erase(0, 1);
  return version;
}

std::string InstalledVersion(const std::string& path, const platform::Runner& run) {
  platform::Command cmd;
  cmd.limit = std::chrono::seconds(10);
  cmd.program = path;
  cmd.args = {"version"};
  auto r = run(cmd);
  if (r.code != 0) return "";
  return ParseVersionOutput(r.out);
}

Result<Placed> Manager::PlaceBinary() const {
  if (Src.empty()) return Fail("cannot locate the running executable");
  struct stat srcSt {};
  if (::stat(Src.c_str(), &srcSt) != 0) return Fail(SysError("stat " + Src, errno));
  const std::string exe = Exe();
  Placed placed;
  struct stat exeSt {};
  if (::lstat(exe.c_str(), &exeSt) == 0) {
    bool regular = S_ISREG(exeSt.st_mode);
    if (regular && sameFile(srcSt, exeSt)) {
      // Install run from the installed copy: it is the program now running.
      (void)RecordInstalled(DataDir, exe);
      return placed;
    }
    auto srcHash = FileHash(Src);
    auto exeHash = regular ? FileHash(exe) : Result<std::string>(Fail("not a regular file"));
    if (srcHash && exeHash && *srcHash == *exeHash) {
      (void)saveRecordEntry(DataDir, exe, *srcHash);
      return placed;
    }
    // A copy answers with any version it likes, so only one this installer placed is run
    // to ask; any other file is replaced unasked.
    if (regular && IsRecorded(DataDir, exe)) {
      if (!Version.empty()) {
        std::string have = InstalledVersion(exe, P.runner);
        if (!have.empty() && !update::IsWithdrawn(have) &&
            update::CompareVersions(have, Version) > 0) {
          return Fail(NewerInstalled(have));
        }
      }
    } else {
      placed.note = "replacing " + exe + ": its content is not a copy this installer recorded";
    }
  }
  if (auto mk = MkdirAll(DirName(exe), 0755); !mk) return Fail(mk.error());
  const std::string tmp = exe + ".new";
  auto hash = copyHashed(Src, tmp);
  if (!hash) {
    ::unlink(tmp.c_str());
    return Fail(hash.error());
  }
  if (::rename(tmp.c_str(), exe.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename " + tmp, e));
  }
  (void)saveRecordEntry(DataDir, exe, *hash);
  placed.copied = true;
  return placed;
}

}  // namespace qv::service
