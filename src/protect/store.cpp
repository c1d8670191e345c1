#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/path.h"
#include "findings/explain.h"
#include "findings/threat_name.h"
#include "protect/nofollow.h"
#include "protect/protect.h"
#include "protect/walk.h"

namespace qv::protect {

namespace fs = std::filesystem;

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
  // An action killed midway is finished at the next start, unless another process is acting
  // right now (it finishes it then).
  tryToSettle();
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
  // Other processes append under the same lock, so no two lines ever interleave.
  Acting acting(*this);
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

bool Protector::QuarantinedCopy(const std::string& path) const {
  if (InQuarantine(path)) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // A link counts only as the one item of a slot: <quarantine>/<dated>/<number>/<name>.
  const std::string cp = CleanPath(path);
  const std::string prefix = CleanPath(QDir) + "/";
  if (!cp.starts_with(prefix)) return false;
  return splitOn(cp.substr(prefix.size()), "/").size() == 3 && InQuarantine(DirName(cp));
}

std::optional<Entry> Protector::RestorableEntry(const std::string& path) const {
  std::vector<Entry> all = Entries();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->Original != path || it->Copy.empty() || it->DryRun || it->Type == "restore") continue;
    if (!QuarantinedCopy(it->Copy) || !exists(it->Copy)) continue;
    return *it;
  }
  return std::nullopt;
}

namespace {

// Whether what is at the restore's place now is what this program left there: the copy's
// content, or what cleaning the copy gave.
bool leftByUs(const Place& at, const Entry& e, struct stat* facts) {
  auto cur = readNoFollow(at.at(), kCleanLimit);
  if (cur) {
    *facts = cur->st;
    auto copy = readNoFollow(e.Copy, kCleanLimit);
    return copy && (cur->data == copy->data || isCleanedFrom(cur->data, copy->data, e));
  }
  if (::fstatat(at.dir.Get(), at.name.c_str(), facts, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(facts->st_mode) ? sameContent(at.at(), e.Copy) : sameTree(at.at(), e.Copy);
}

// Gives the restored item, still under its temporary name, to its owner: the recorded one,
// else the owner of the folder it goes back into. Only root can, and needs to.
void giveBack(const Place& at, const std::string& tmp, const Entry& e) {
  if (::geteuid() != 0) return;
  struct stat dir {};
  if (::fstat(at.dir.Get(), &dir) != 0) return;
  const uid_t uid = e.UID ? static_cast<uid_t>(*e.UID) : dir.st_uid;
  const gid_t gid = e.GID ? static_cast<gid_t>(*e.GID) : dir.st_gid;
  const std::string top = at.at(tmp);
  (void)::lchown(top.c_str(), uid, gid);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), uid, gid);
  }
}

// Puts the item under tmp at the place: into an empty place, over what this program left
// there, or with force over anything. The old item is exchanged out and removed.
Status putInPlace(const Place& at, const std::string& tmp, const Entry& e, bool force) {
  const int dir = at.dir.Get();
  struct stat facts {};
  if (::fstatat(dir, at.name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(SysError("lstat " + at.path, errno));
    return renameNoReplaceAt(dir, tmp, dir, at.name);
  }
  if (!force && !leftByUs(at, e, &facts)) {
    return Fail(Errorf(
        "{} has changed since it was quarantined; move it away and run restore again", at.path));
  }
  if (::renameat2(dir, tmp.c_str(), dir, at.name.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat old {};
    if (::fstatat(dir, tmp.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        (!force && !sameFile(old, facts))) {
      (void)::renameat2(dir, tmp.c_str(), dir, at.name.c_str(), RENAME_EXCHANGE);
      return Fail(Errorf("{} changed while it was being restored", at.path));
    }
    (void)removeAll(at.at(tmp));
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return Fail(SysError("rename " + at.path, errno));
  if (auto st = removeAll(at.at(at.name)); !st) return st;
  return renameNoReplaceAt(dir, tmp, dir, at.name);
}

}  // namespace

Status Protector::Restore(const std::string& path, bool force) {
  Acting acting(*this);
  auto e = RestorableEntry(path);
  if (!e) return Fail(ErrNotFound);
  // The place is walked from "/" without links: the recorded link-free path when there is one.
  auto at = PlaceAt(e->Real.empty() ? path : e->Real, path, true);
  if (!at) return Fail(Wrap(path + " was not restored", at.error()));
  Entry r;
  r.Type = "restore";
  r.Original = path;
  r.Copy = e->Copy;
  const std::string tmp = TempName();
  auto mark = markPending(r, at->real, "", tmp);
  if (!mark) return Fail(Wrap(path + " was not restored", mark.error()));
  auto fail = [&](Error err) {
    (void)removeAll(at->at(tmp));
    ::unlink(mark->c_str());
    return Fail(Wrap(path + " was not restored", std::move(err)));
  };
  if (auto st = copyTree(e->Copy, at->at(tmp)); !st) return fail(st.error());
  if (e->Mode != 0) {
    Fd fd(::openat(at->dir.Get(), tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
      (void)::fchmod(fd.Get(), e->Mode & 0777);
    }
  }
  giveBack(*at, tmp, *e);
  if (auto st = putInPlace(*at, tmp, *e, force); !st) {
    // A refusal is told as it stands; other failures name the path.
    (void)removeAll(at->at(tmp));
    ::unlink(mark->c_str());
    return Fail(st.error());
  }
  // A restore is asked for explicitly and always takes effect.
  if (append(std::move(r), false)) ::unlink(mark->c_str());
  return {};
}

int Protector::Purge(const std::string& path) {
  Acting acting(*this);
  int count = 0;
  for (const Entry& e : Entries()) {
    if (e.Original != path || e.Copy.empty() || e.DryRun) continue;
    if (!QuarantinedCopy(e.Copy) || !exists(e.Copy)) continue;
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
