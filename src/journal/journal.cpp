#include "journal/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "findings/explain.h"
#include "helpers/helpers.h"

namespace qv::journal {

namespace {

constexpr size_t kMaxLine = 4 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr const char* kCurrentName = "journal.jsonl";
constexpr const char* kArchivePattern = "journal-*.jsonl*";
// Seconds either side of 1970 (about 285 years) that times keep; the clock holds a little
// more, so arithmetic within the limit never overflows.
constexpr int64_t kClockLimit = 9'000'000'000LL;

// Names in dir that match the shell pattern, sorted by name.
std::vector<std::string> matching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Archive names in dir, without the temporary files of compressions still running or
// killed: those may be cut short at any byte.
std::vector<std::string> archiveNames(const std::string& dir) {
  std::vector<std::string> names = matching(dir, kArchivePattern);
  std::erase_if(names, [](const std::string& n) { return n.find(".tmp-") != std::string::npos; });
  return names;
}

void lockFile(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// True when fd is still the file named path (not moved away by a rotation).
bool stillAt(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "20261205-140309123": local date, "-", hour minute second and milliseconds.
std::string stamp(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Renames without replacing an existing target; fails with EEXIST when there is one.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::function<void(const std::string&)>& beforeCompress() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

// Copies the file src through a gzip writer into fd, which stays open.
Status compressInto(const std::string& src, int fd, const std::string& name) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(SysError("open " + src, errno));
  int out = ::dup(fd);
  gzFile gz = out < 0 ? nullptr : ::gzdopen(out, "wb");
  if (gz == nullptr) {
    if (out >= 0) ::close(out);
    ::close(in);
    return Fail("gzip " + name);
  }
  bool ok = true;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (::gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) return Fail("gzip " + name);
  return {};
}

// Moves path to "<stem>-<stamp><ext>" and returns that name; empty when the file stays. A
// name taken by an earlier archive (two rotations within one millisecond, or by another
// process) is never replaced: the stamp moves on by a millisecond instead. Called under
// the file's lock, so it does no more than the rename.
std::string moveAway(const std::string& path, TimePoint now) {
  const std::string ext = helpers::Ext(BaseName(path));
  const std::string stem = path.substr(0, path.size() - ext.size());
  for (int k = 0; k < 1000; ++k) {
    const std::string name = stem + "-" + stamp(now + std::chrono::milliseconds(k)) + ext;
    if (exists(name + ".gz")) continue;
    int err = renameNoReplace(path, name);
    if (err == 0) return name;
    if (err != EEXIST) break;
  }
  return {};
}

// Compresses the plain archive moved away from path to its name plus ".gz". The gzip data
// goes to a temporary name and is renamed into place once it is on disk, so a kill at any
// point leaves either the plain archive or a whole ".gz"; the plain copy goes only then.
void compressArchive(const std::string& path, const std::string& plain) {
  if (beforeCompress()) beforeCompress()(plain);
  const std::string base = BaseName(path);
  const std::string ext = helpers::Ext(base);
  const std::string stemBase = base.substr(0, base.size() - ext.size());
  atomicfile::RemoveStaleTemps(DirName(plain), stemBase + "-*" + ext + ".gz");
  auto s = atomicfile::WriteWith(plain + ".gz", 0600, [&plain](int fd, const std::string& name) {
    return compressInto(plain, fd, name);
  });
  if (s) ::unlink(plain.c_str());
}

// Archives path: moves it away, then compresses it.
void archiveFile(const std::string& path, TimePoint now) {
  if (std::string plain = moveAway(path, now); !plain.empty()) compressArchive(path, plain);
}

// A byte source: returns the bytes produced, 0 at the end, below 0 on an error.
using Source = std::function<ssize_t(char*, size_t)>;

Source plainSource(int fd) {
  return [fd](char* out, size_t n) -> ssize_t {
    for (;;) {
      ssize_t r = ::read(fd, out, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };
}

// Decompresses gzip members one after another, as the gzip format allows. A bad header
// gives an error before any byte comes out, so such a file yields nothing.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(kChunk) {
    std::memset(&zs_, 0, sizeof zs_);
    ok_ = ::inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipSource() {
    if (ok_) ::inflateEnd(&zs_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  ssize_t Read(char* out, size_t n) {
    if (!ok_) return -1;
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    while (zs_.avail_out == n) {
      if (done_) return 0;
      if (zs_.avail_in == 0) {
        ssize_t r = ::read(fd_, in_.data(), in_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if (r == 0) {
          if (inMember_) return -1;  // cut off inside a member
          done_ = true;
          return 0;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(r);
      }
      inMember_ = true;
      int ret = ::inflate(&zs_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        inMember_ = false;
        if (::inflateReset(&zs_) != Z_OK) return -1;
        continue;
      }
      if (ret != Z_OK && !(ret == Z_BUF_ERROR && zs_.avail_in == 0)) return -1;
    }
    return static_cast<ssize_t>(n - zs_.avail_out);
  }

 private:
  int fd_;
  std::vector<char> in_;
  z_stream zs_;
  bool ok_ = false;
  bool inMember_ = false;
  bool done_ = false;
};

// Splits a source into lines. A line of 4 MiB or more ends the reading; an error ends it
// like the end of the file.
class LineReader {
 public:
  explicit LineReader(Source src) : src_(std::move(src)) {}

  bool Next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        if (nl - start_ >= kMaxLine) return false;
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        dropCR(line);
        return true;
      }
      if (buf_.size() - start_ >= kMaxLine) return false;
      if (eof_) {
        if (start_ >= buf_.size()) return false;
        line.assign(buf_, start_, std::string::npos);
        start_ = buf_.size();
        dropCR(line);
        return true;
      }
      buf_.erase(0, start_);
      start_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t r = src_(buf_.data() + old, kChunk);
      buf_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
      if (r <= 0) eof_ = true;
    }
  }

 private:
  static void dropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  Source src_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

bool passes(const Event& e, const Filter& f) {
  if (!f.Kinds.empty() && std::find(f.Kinds.begin(), f.Kinds.end(), e.Kind) == f.Kinds.end()) {
    return false;
  }
  if (static_cast<int>(f.MinSev) > 0) {
    if (e.Sev.empty()) return false;
    if (static_cast<int>(findings::ParseSeverity(e.Sev)) < static_cast<int>(f.MinSev)) {
      return false;
    }
  }
  if (f.Since && e.Time() < *f.Since) return false;
  if (!f.Text.empty()) {
    std::string hay = AsciiLower(e.Path + " " + e.Title + " " + e.Cmd);
    if (hay.find(AsciiLower(f.Text)) == std::string::npos) return false;
  }
  return true;
}

// Reads one journal file (plain or gzip), handing each event that decodes and has a kind
// to keep. A file that cannot be opened is skipped.
void readFile(const std::string& path, const std::function<void(Event&&)>& keep) {
  auto file = helpers::openRegular(path);
  if (!file) return;
  const bool gz = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  std::unique_ptr<GzipSource> gzs;
  Source src;
  if (gz) {
    gzs = std::make_unique<GzipSource>(file->Fd());
    src = [g = gzs.get()](char* out, size_t n) { return g->Read(out, n); };
  } else {
    src = plainSource(file->Fd());
  }
  LineReader lines(std::move(src));
  std::string line;
  while (lines.Next(line)) {
    auto j = ParseJson(line);
    if (!j) continue;
    auto e = EventFromJson(*j);
    if (!e || e->Kind.empty()) continue;
    keep(std::move(*e));
  }
}

// Keys of JSON objects in byte order, the way maps of further details are written.
Json sortedKeys(const Json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sortedKeys(j.at(k));
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(sortedKeys(v));
    return out;
  }
  return j;
}

Error kindError(std::string_view key, std::string_view want, const Json& j) {
  return Errorf("journal event: {} is {}, want {}", key, j.type_name(), want);
}

Status readString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(kindError(key, "string", v));
  out = v.get<std::string>();
  return {};
}

TimePoint fromSeconds(int64_t secs, int64_t nanos) {
  // Times outside what the clock holds are clamped; they only ever compare as very old
  // or very new.
  if (secs < -kClockLimit) return kZeroTime;
  if (secs > kClockLimit) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool validDate(int y, int m, int d) {
  using namespace std::chrono;
  return year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d)))
      .ok();
}

}  // namespace

int OpenLocked(const std::string& path, int flags, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    lockFile(fd);
    if (stillAt(fd, path) || attempt >= 20) return fd;
    ::close(fd);
  }
}

std::string FormatTime(TimePoint t) {
  // Beyond these the time stands for one the clock cannot hold (the zero time among them),
  // and calendar arithmetic near the clock's ends would overflow.
  const auto since = t.time_since_epoch();
  if (since < -std::chrono::seconds(kClockLimit)) return "0001-01-01T00:00:00Z";
  if (since > std::chrono::seconds(kClockLimit)) return "9999-12-31T23:59:59Z";
  auto secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || !validDate(y, mo, d) || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(y), month(static_cast<unsigned>(mo)),
                                      day(static_cast<unsigned>(d))))
                  .time_since_epoch()
                  .count();
  int64_t secs = static_cast<int64_t>(days) * 86400 + h * 3600 + mi * 60 + se - offset;
  return fromSeconds(secs, nanos);
}

TimePoint Event::Time() const { return ParseTime(TS).value_or(kZeroTime); }

Json ToJson(const Event& e) {
  Json j = Json::object();
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["ts"] = e.TS;
  text("ver", e.Ver);
  text("iocs", e.IOCs);
  text("ctx", e.Ctx);
  j["kind"] = e.Kind;
  text("sev", e.Sev);
  text("category", e.Category);
  text("threat", e.Threat);
  text("title", e.Title);
  text("path", e.Path);
  if (e.PID != 0) j["pid"] = e.PID;
  text("cmd", e.Cmd);
  text("matched", e.Matched);
  text("why", e.Why);
  text("response", e.Response);
  text("action", e.Action);
  if (e.OK.has_value()) j["ok"] = *e.OK;
  if (!e.Evidence.empty()) j["evidence"] = e.Evidence;
  text("sweep", e.Sweep);
  text("key", e.Key);
  text("note", e.Note);
  if (e.Data.is_object() && !e.Data.empty()) j["data"] = sortedKeys(e.Data);
  return j;
}

Result<Event> EventFromJson(const Json& j) {
  Event e;
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(kindError("event", "object", j));
  std::pair<const char*, std::string Event::*> texts[] = {
      {"ts", &Event::TS},
      {"ver", &Event::Ver},
      {"iocs", &Event::IOCs},
      {"ctx", &Event::Ctx},
      {"kind", &Event::Kind},
      {"sev", &Event::Sev},
      {"category", &Event::Category},
      {"threat", &Event::Threat},
      {"title", &Event::Title},
      {"path", &Event::Path},
      {"cmd", &Event::Cmd},
      {"matched", &Event::Matched},
      {"why", &Event::Why},
      {"response", &Event::Response},
      {"action", &Event::Action},
      {"sweep", &Event::Sweep},
      {"key", &Event::Key},
      {"note", &Event::Note},
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    bool done = false;
    for (const auto& [name, field] : texts) {
      if (key == name) {
        if (auto s = readString(v, key, e.*field); !s) return Fail(s.error());
        done = true;
        break;
      }
    }
    if (done || v.is_null()) continue;
    if (key == "pid") {
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return Fail(kindError(key, "int", v));
        }
        e.PID = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        e.PID = v.get<int64_t>();
      } else {
        return Fail(kindError(key, "int", v));
      }
    } else if (key == "ok") {
      if (!v.is_boolean()) return Fail(kindError(key, "bool", v));
      e.OK = v.get<bool>();
    } else if (key == "evidence") {
      if (!v.is_array()) return Fail(kindError(key, "array", v));
      e.Evidence.clear();
      for (const auto& item : v) {
        std::string s;
        if (auto st = readString(item, key, s); !st) return Fail(st.error());
        e.Evidence.push_back(std::move(s));
      }
    } else if (key == "data") {
      if (!v.is_object()) return Fail(kindError(key, "object", v));
      e.Data = v;
    }
  }
  return e;
}

void Journal::Write(const Event& ev) {
  if (Disabled || Dir.empty()) return;
  Event e = ev;
  if (e.TS.empty()) e.TS = FormatTime(Clock::now());
  if (e.Ver.empty()) e.Ver = Ver;
  if (e.IOCs.empty()) e.IOCs = IOCs;
  std::string line = DumpJson(ToJson(e), JsonStyle{.indent = -1, .escapeHtml = true});
  line += '\n';

  const std::string path = JoinPath(Dir, kCurrentName);
  std::string archived;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A folder that cannot be made shows as the open failing just below.
    (void)MkdirAll(Dir, 0700);
    int fd = OpenLocked(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return;
    // A writer killed in the middle of a line left it without its line feed; ending it
    // here keeps our line from being glued to the broken one.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      line.insert(line.begin(), '\n');
    }
    // One write of one whole line: with O_APPEND, lines of other writers never interleave.
    // A write cut short (a full disk, a size limit) is taken back, so the journal never
    // holds a torn line; other writers wait for the lock meanwhile.
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    if (!WriteAll(fd, line) && before >= 0) (void)!::ftruncate(fd, before);
    if (MaxSize > 0 && ::fstat(fd, &st) == 0 && st.st_size >= MaxSize) {
      archived = moveAway(path, Clock::now());
    }
    ::close(fd);
  }
  // Compression takes a while; neither this process's writers nor other processes wait.
  if (!archived.empty()) compressArchive(path, archived);
}

void Journal::Finding(std::string_view ctx, std::string_view sweep, const findings::Finding& f,
                      std::string_view threat) {
  if (static_cast<int>(f.Severity) < static_cast<int>(MinSeverity)) return;
  Event e;
  e.Kind = "finding";
  e.Ctx = std::string(ctx);
  e.Sev = findings::String(f.Severity);
  e.Category = f.Category;
  e.Title = f.Title;
  e.Path = f.Path;
  e.Threat = std::string(threat);
  e.PID = f.Meta.PID;
  e.Cmd = f.Meta.Cmd;
  e.Matched = findings::Because(f);
  e.Why = findings::Why(f);
  if (!f.Action.empty()) e.Response = findings::WhyAction(f);
  e.Action = f.Action;
  e.Evidence = f.Meta.Evidence;
  e.Sweep = std::string(sweep);
  e.Key = f.Key();
  Write(e);
}

std::vector<std::string> Archives(const std::string& dir) {
  std::vector<std::string> names = archiveNames(dir);
  std::set<std::string> present(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0 &&
        present.count(n.substr(0, n.size() - 3))) {
      continue;
    }
    out.push_back(JoinPath(dir, n));
  }
  return out;
}

bool Exists(const std::string& dir) {
  struct stat st {};
  if (::stat(JoinPath(dir, kCurrentName).c_str(), &st) == 0) return true;
  return !archiveNames(dir).empty();
}

std::vector<Event> Read(const std::string& dir, Filter f) {
  std::vector<Event> out;
  auto keep = [&](Event&& e) {
    if (passes(e, f)) out.push_back(std::move(e));
  };
  if (f.Archives) {
    for (const auto& a : Archives(dir)) {
      if (f.Since) {
        // An archive holds events up to its stamp; a margin of two days covers clock
        // and zone changes.
        auto st = internal::ArchiveStamp(a);
        if (st && *st + std::chrono::hours(48) < *f.Since) continue;
      }
      readFile(a, keep);
    }
  }
  readFile(JoinPath(dir, kCurrentName), keep);
  return out;
}

PruneResult Prune(const std::string& dir, int64_t maxBytes, Clock::duration maxAge, bool dryRun,
                  TimePoint now) {
  PruneResult res;
  const std::vector<std::string> archives = Archives(dir);
  std::vector<int64_t> sizes;
  std::vector<TimePoint> times;
  int64_t remaining = 0;
  for (const auto& a : archives) {
    struct stat st {};
    bool ok = ::stat(a.c_str(), &st) == 0;
    sizes.push_back(ok ? static_cast<int64_t>(st.st_size) : 0);
    remaining += sizes.back();
    if (auto s = internal::ArchiveStamp(a)) {
      times.push_back(*s);
    } else if (ok) {
      times.push_back(fromSeconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    } else {
      times.push_back(kZeroTime);
    }
  }
  for (size_t i = 0; i < archives.size(); ++i) {
    const bool tooBig = maxBytes > 0 && maxBytes < remaining;
    bool tooOld = false;
    if (maxAge > Clock::duration::zero()) {
      tooOld = times[i] == kZeroTime || (times[i] < now && maxAge < now - times[i]);
    }
    if (!tooBig && !tooOld) break;
    int64_t events = 0;
    readFile(archives[i], [&events](Event&&) { ++events; });
    if (!dryRun && ::unlink(archives[i].c_str()) != 0) break;
    res.Files++;
    res.Bytes += sizes[i];
    res.Events += events;
    remaining -= sizes[i];
  }
  return res;
}

KeepResult KeepNewest(const std::string& dir, const std::string& pattern, int n, bool dryRun) {
  KeepResult res;
  std::vector<std::string> names = matching(dir, pattern);
  const size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
  if (names.size() <= keep) return res;
  for (size_t i = 0; i < names.size() - keep; ++i) {
    const std::string p = JoinPath(dir, names[i]);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!dryRun && ::unlink(p.c_str()) != 0) continue;
    res.Files++;
    res.Bytes += static_cast<int64_t>(st.st_size);
  }
  return res;
}

void RotateFile(const std::string& path, int64_t limit) {
  if (limit <= 0) return;
  int fd = OpenLocked(path, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return;
  struct stat st {};
  std::string archived;
  if (::fstat(fd, &st) == 0 && st.st_size >= limit) archived = moveAway(path, Clock::now());
  ::close(fd);
  if (!archived.empty()) compressArchive(path, archived);
}

namespace internal {

void ArchiveAt(const std::string& path, TimePoint now) { archiveFile(path, now); }

void SetBeforeCompress(std::function<void(const std::string&)> fn) {
  beforeCompress() = std::move(fn);
}

std::optional<TimePoint> ArchiveStamp(const std::string& path) {
  std::string name = BaseName(path);
  if (name.starts_with("journal-")) name.erase(0, 8);
  if (name.size() < 15) return std::nullopt;
  int y, mo, d, h, mi, s;
  if (!digits(name, 0, 4, y) || !digits(name, 4, 2, mo) || !digits(name, 6, 2, d) ||
      name[8] != '-' || !digits(name, 9, 2, h) || !digits(name, 11, 2, mi) ||
      !digits(name, 13, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || !validDate(y, mo, d) || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return fromSeconds(static_cast<int64_t>(t), 0);
}

}  // namespace internal

}  // namespace qv::journal
