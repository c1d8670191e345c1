#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/path.h"
#include "findings/explain.h"
#include "findings/threat_name.h"
#include "protect/nofollow.h"
#include "protect/protect.h"

namespace qv::protect {

namespace {

// History lines longer than this are passed over.
constexpr size_t kMaxLine = 1024 * 1024;

// Calls fn with every line of the history file at path. A line over kMaxLine is skipped
// and reading goes on after it; the last line counts without its line feed.
void eachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  auto fd = openNoFollow(path);
  if (!fd) return;
  std::string line;
  bool skipping = false;
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        line.append(part);
        if (line.size() > kMaxLine) {
          skipping = true;
          line.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) fn(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) fn(line);
}

std::optional<Entry> parseLine(std::string_view line) {
  auto j = ParseJson(line);
  if (!j) return std::nullopt;
  auto e = EntryFromJson(*j);
  if (!e) return std::nullopt;
  return *e;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> realPath(const std::string& path, int* err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

bool within(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  std::string prefix = dir == "/" ? dir : dir + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + sep.size());
  }
  return out;
}

// Whether the text at a restore's place is what the clean of e left there.
bool isCleanedFrom(const std::string& current, const std::string& copy, const Entry& e) {
  if (e.Type != "clean") return false;
  std::string expected;
  if (e.Cut > 0) {
    expected = cutHead(copy, e.Cut);
  } else if (!e.Line.empty()) {
    std::vector<std::string> removed;
    expected = stripLines(copy, splitOn(e.Line, ", "), removed);
  } else {
    return false;
  }
  return current == expected;
}

}  // namespace

Protector::Protector(const platform::Info& p, iocs::IOCsPtr i, const std::string& home, ui::UI* ui,
                     bool dryRun)
    : P(&p),
      I(std::move(i)),
      UI(ui),
      DryRun(dryRun),
      QDir(JoinPath(home, "quarantine")),
      Index(JoinPath(QDir, "index.jsonl")),
      decPath_(JoinPath(home, "decisions.json")),
      home_(home) {
  (void)MkdirAll(QDir, 0700);
  if (auto r = readNoFollow(decPath_, kDecisionsLimit); r) {
    if (auto d = ParseDecisions(r->data); d) decisions_ = std::move(*d);
  }
  dropExpired(decisions_, nowSeconds());
}

std::unique_ptr<Protector> New(const platform::Info& p, iocs::IOCsPtr i, const std::string& home,
                               ui::UI* ui, bool dryRun) {
  return std::make_unique<Protector>(p, std::move(i), home, ui, dryRun);
}

void Protector::SetIOCs(iocs::IOCsPtr i) {
  std::lock_guard<std::mutex> lock(mu_);
  I = std::move(i);
}

iocs::IOCsPtr Protector::indicators() {
  std::lock_guard<std::mutex> lock(mu_);
  return I;
}

Entry Protector::entryFor(const findings::Finding& f, std::string_view type) const {
  Entry e;
  e.Type = std::string(type);
  e.Original = f.Path;
  e.Title = f.Title;
  e.Threat = findings::ThreatName(f);
  e.Evidence = f.Meta.Evidence;
  e.Reason = findings::WhyAction(f);
  e.Mode = f.Path.empty() ? 0 : fileMode(f.Path);
  return e;
}

bool Protector::record(Entry e) { return append(std::move(e), DryRun); }

bool Protector::append(Entry e, bool dry) {
  e.TS = LocalStamp(::time(nullptr));
  e.DryRun = dry;
  std::string line = DumpJson(ToJson(e), JsonStyle{.indent = -1, .escapeHtml = true});
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  Fd fd(::open(Index.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A writer killed mid-line left a torn line; end it so this one stays whole.
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  // One write of the whole line, so appends of other processes never interleave with it.
  ssize_t n = ::write(fd.Get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) return false;
  (void)::fdatasync(fd.Get());
  if (OnRecord) OnRecord(e);
  return true;
}

std::string Protector::slot(const std::string& base) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = seq_++;
  }
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  const int64_t number = n + ms % 100000 + 1;
  return JoinPath(JoinPath(JoinPath(QDir, DatedFolder(secs)), std::to_string(number)), base);
}

namespace {

// Makes the slot folder of a fresh slot path; a folder another writer already made
// (another process on the same home) is left to it and the next slot taken.
Result<std::string> claimSlot(Protector& p, const std::string& base) {
  for (int tries = 0; tries < 50; ++tries) {
    std::string s = p.slot(base);
    const std::string dir = DirName(s);
    if (auto st = MkdirAll(DirName(dir), 0700); !st) return Fail(st.error());
    if (::mkdir(dir.c_str(), 0700) == 0) return s;
    if (errno != EEXIST) return Fail(SysError("mkdir " + dir, errno));
  }
  return Fail(Error("no free quarantine slot"));
}

}  // namespace

Result<std::string> Protector::stash(const std::string& path, struct stat* src) {
  if (DryRun) {
    if (src != nullptr) {
      auto st = lstatPath(path);
      if (st) *src = *st;
    }
    return slot(BaseName(path));
  }
  auto s = claimSlot(*this, BaseName(path));
  if (!s) return s;
  if (auto st = copyTree(path, *s, src); !st) {
    (void)removeAll(DirName(*s));
    return Fail(st.error());
  }
  return s;
}

Result<std::string> Protector::stashData(const std::string& path, std::string_view data,
                                         mode_t mode) {
  if (DryRun) return slot(BaseName(path));
  auto s = claimSlot(*this, BaseName(path));
  if (!s) return s;
  if (auto st = writeNew(*s, data, 0600 | (mode & 0300)); !st) {
    (void)removeAll(DirName(*s));
    return Fail(st.error());
  }
  return s;
}

std::vector<Entry> Protector::Entries() const {
  std::vector<Entry> out;
  eachLine(Index, [&](std::string_view line) {
    if (auto e = parseLine(line)) out.push_back(std::move(*e));
  });
  return out;
}

bool Protector::InQuarantine(const std::string& path) const {
  if (path.empty() || path.front() != '/') return false;
  const std::string cp = CleanPath(path);
  const std::string cq = CleanPath(QDir);
  const std::string prefix = cq + "/";
  if (cp.compare(0, prefix.size(), prefix) != 0 || cp.size() == prefix.size()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  auto rq = realPath(cq, nullptr);
  if (!rq) return false;
  int err = 0;
  auto rp = realPath(DirName(cp), &err);
  if (!rp) return err == ENOENT;
  if (!within(*rp, *rq)) return false;
  std::string cur = cq;
  for (const std::string& part : splitOn(cp.substr(prefix.size()), "/")) {
    cur += "/" + part;
    if (::lstat(cur.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

std::optional<Entry> Protector::RestorableEntry(const std::string& path) const {
  std::vector<Entry> all = Entries();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->Original != path || it->Copy.empty() || it->DryRun || it->Type == "restore") continue;
    if (!InQuarantine(it->Copy) || !exists(it->Copy)) continue;
    return *it;
  }
  return std::nullopt;
}

bool Protector::restoreOver(const std::string& path, const Entry& e, const std::string& tmp) {
  // Only a file this program left at the place is put back over: the same content as the
  // copy, or what cleaning the copy gave. Anything else that appeared there since stays.
  auto cur = readNoFollow(path, kCleanLimit);
  bool allowed = false;
  struct stat facts {};
  if (cur) {
    facts = cur->st;
    auto copy = readNoFollow(e.Copy, kCleanLimit);
    allowed = copy && (cur->data == copy->data || isCleanedFrom(cur->data, copy->data, e));
  } else if (auto st = lstatPath(path); st && S_ISREG(st->st_mode)) {
    facts = *st;
    allowed = sameContent(path, e.Copy);
  }
  if (!allowed) return false;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat old {};
    if (::lstat(tmp.c_str(), &old) != 0 || !sameFile(old, facts)) {
      (void)::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
      return false;
    }
    (void)removeAll(tmp);
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  auto again = lstatPath(path);
  if (!again || !sameFile(*again, facts)) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool Protector::Restore(const std::string& path) {
  auto e = RestorableEntry(path);
  if (!e) return false;
  const std::string parent = DirName(path);
  if (!MkdirAll(parent, 0755)) return false;
  auto pst = lstatPath(parent);
  if (!pst || !S_ISDIR(pst->st_mode)) return false;
  const std::string tmp = JoinPath(parent, fmt::format(".{}.quorvalith-restore", BaseName(path)));
  if (exists(tmp) && !removeAll(tmp)) return false;
  if (auto st = copyTree(e->Copy, tmp); !st) {
    (void)removeAll(tmp);
    return false;
  }
  if (e->Mode != 0) {
    if (auto fd = openNoFollow(tmp); fd) (void)::fchmod(fd->Get(), e->Mode & 0777);
  }
  bool placed = false;
  if (!exists(path)) {
    placed = static_cast<bool>(renameNoReplace(tmp, path));
  } else {
    placed = restoreOver(path, *e, tmp);
  }
  if (!placed) {
    (void)removeAll(tmp);
    return false;
  }
  Entry r;
  r.Type = "restore";
  r.Original = path;
  r.Copy = e->Copy;
  // A restore is asked for explicitly and always takes effect.
  append(std::move(r), false);
  return true;
}

int Protector::Purge(const std::string& path) {
  int count = 0;
  for (const Entry& e : Entries()) {
    if (e.Original != path || e.Copy.empty() || e.DryRun) continue;
    if (!InQuarantine(e.Copy) || !exists(e.Copy)) continue;
    if (removeAll(e.Copy)) ++count;
  }
  if (count > 0) {
    Entry r;
    r.Type = "purge";
    r.Original = path;
    r.Copies = count;
    r.Title = "user removed from quarantine";
    append(std::move(r), false);
  }
  return count;
}

void Protector::AttachJournal(journal::Journal* j, const std::string& ctx) {
  if (j == nullptr) return;
  OnRecord = [j, ctx](Entry e) { j->Write(eventFor(ctx, e)); };
}

void ImportHistory(journal::Journal* j, const std::string& home) {
  if (j == nullptr || j->Disabled || journal::Exists(home)) return;
  eachLine(JoinPath(JoinPath(home, "quarantine"), "index.jsonl"), [&](std::string_view line) {
    auto e = parseLine(line);
    if (e && !e->Type.empty()) j->Write(eventFor("imported", *e));
  });
}

}  // namespace qv::protect
