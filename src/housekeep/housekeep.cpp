#include "housekeep/housekeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "protect/nofollow.h"
#include "protect/protect.h"
#include "remediate/state.h"

namespace qv::housekeep {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr auto kDay = 24h;
constexpr auto kLeftoverAge = 24h;
constexpr auto kStaleRepos = 90 * kDay;
constexpr int kGuardLogs = 5;
constexpr int kAlertLogs = 3;

Clock::time_point mtimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A dated quarantine folder name read as local time.
std::optional<time_t> datedTime(const std::string& name) {
  struct tm tm {};
  if (name.size() != 15 || name[8] != '-') return std::nullopt;
  const char* end = ::strptime(name.c_str(), "%Y%m%d-%H%M%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == -1) return std::nullopt;
  return t;
}

// Removes everything below the open folder dirfd; links are removed, never followed.
bool clearAt(int dirfd) {
  int dup = ::dup(dirfd);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ok = false;
        continue;
      }
      ok = clearAt(sub) && ok;
      ::close(sub);
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

Removed expireResult(int n, int64_t b) { return Removed{n, b}; }

}  // namespace

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  return remediate::treeSize(path);
}

std::string MB(int64_t n) {
  if (n >= 10 * kMiB) return fmt::format("{} MB", n / kMiB);
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{} KB", n / 1024);
}

std::string Report::String() const {
  int64_t total = 0;
  std::vector<std::string> parts;
  for (const auto& l : Lines) {
    total += l.Bytes;
    parts.push_back(fmt::format("{} {}", l.Count, l.What));
  }
  return fmt::format("{} freed: {}", MB(total), Join(parts, ", "));
}

Removed ExpireQuarantine(const std::string& home, Clock::duration maxAge, int64_t maxBytes,
                         bool dryRun, journal::Journal* j, Clock::time_point now) {
  if (maxAge <= Clock::duration::zero() && maxBytes <= 0) return {};
  platform::Info info;
  auto prot = protect::New(info, nullptr, home, nullptr, false);
  if (j != nullptr) prot->AttachJournal(j, "housekeeping");
  struct slot {
    std::string path;
    time_t at;
    int64_t size;
  };
  std::vector<slot> slots;
  int64_t total = 0;
  struct stat qs {};
  if (::lstat(prot->QDir.c_str(), &qs) != 0 || !S_ISDIR(qs.st_mode)) return {};
  for (const auto& name : listNames(prot->QDir)) {
    const std::string p = JoinPath(prot->QDir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto t = datedTime(name);
    if (!t) continue;
    slots.push_back({p, *t, sizeOf(p)});
    total += slots.back().size;
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const slot& a, const slot& b) { return a.at < b.at; });
  int n = 0;
  int64_t freed = 0;
  std::optional<std::vector<protect::Entry>> history;
  for (const auto& s : slots) {
    std::string reason;
    if (maxAge > Clock::duration::zero() && now - Clock::from_time_t(s.at) > maxAge) {
      reason = fmt::format("expired: quarantined copies are kept for {} days",
                           std::chrono::duration_cast<std::chrono::hours>(maxAge).count() / 24);
    } else if (maxBytes > 0 && total > maxBytes) {
      reason =
          fmt::format("expired: the quarantine is limited to {} MB and the oldest copies go first",
                      maxBytes / kMiB);
    } else {
      continue;
    }
    if (!dryRun && !protect::removeAll(s.path)) continue;
    total -= s.size;
    freed += s.size;
    ++n;
    if (dryRun) continue;
    if (!history) history = prot->Entries();
    std::set<std::string> originals;
    const std::string prefix = s.path + "/";
    for (const auto& e : *history) {
      if (e.Copy.empty() || !CleanPath(e.Copy).starts_with(prefix)) continue;
      if (!originals.insert(e.Original).second) continue;
      protect::Entry p;
      p.Type = "purge";
      p.Original = e.Original;
      p.Copies = 1;
      p.Title = reason;
      prot->record(std::move(p));
    }
  }
  return expireResult(n, freed);
}

Removed stale(const std::string& dir, bool dryRun, Clock::time_point now, const EntryTest& test) {
  Removed r;
  for (const auto& name : listNames(dir)) {
    const std::string p = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (!test(name, S_ISDIR(st.st_mode))) continue;
    if (now - mtimeOf(st) < kLeftoverAge) continue;
    int64_t size = sizeOf(p);
    if (!dryRun && !protect::removeAll(p)) continue;
    ++r.Count;
    r.Bytes += size;
  }
  return r;
}

Removed legacy(const std::string& home, bool dryRun) {
  Removed r;
  for (const char* pat : {"upload-state.json*", "feedback-last", "journal-*.pruned"}) {
    for (const auto& name : listNames(home)) {
      if (::fnmatch(pat, name.c_str(), FNM_PERIOD) != 0) continue;
      const std::string p = JoinPath(home, name);
      int64_t size = sizeOf(p);
      if (!dryRun && ::remove(p.c_str()) != 0) continue;  // a non-empty folder stays
      ++r.Count;
      r.Bytes += size;
    }
  }
  return r;
}

Removed staleTemp(const std::string& tmp, bool dryRun, Clock::time_point now) {
  Removed r;
  int dirfd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return r;
  const uid_t me = ::geteuid();
  for (const auto& name : listNames(tmp)) {
    if (!name.starts_with("quorvalith-")) continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    if (now - mtimeOf(st) < kLeftoverAge) continue;
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    struct stat opened {};
    struct stat inner {};
    bool ours = ::fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino && opened.st_uid == me;
    bool match =
        name.starts_with("quorvalith-nohooks-") ||
        (::fstatat(sub, "repo.git", &inner, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(inner.st_mode));
    if (!ours || !match) {
      ::close(sub);
      continue;
    }
    int64_t size = sizeOf(JoinPath(tmp, name));
    bool ok = dryRun || clearAt(sub);
    ::close(sub);
    if (!dryRun && (!ok || ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)) continue;
    ++r.Count;
    r.Bytes += size;
  }
  ::close(dirfd);
  return r;
}

Report Run(const std::string& home, const config::Config* cfg, bool dryRun, journal::Journal* j,
           std::string tmp, Clock::time_point now) {
  const config::Config defaults;
  const config::Config& c = cfg != nullptr ? *cfg : defaults;
  if (tmp.empty()) tmp = fs::temp_directory_path().string();
  if (now == Clock::time_point{}) now = Clock::now();
  Report rep;
  auto add = [&](const char* what, int count, int64_t bytes, std::string note) {
    if (count > 0) rep.Lines.push_back({what, count, bytes, std::move(note)});
  };

  auto pr = journal::Prune(home, c.JournalKeepMB * kMiB, c.JournalKeepDays * kDay, dryRun, now);
  add("journal archives", pr.Files, pr.Bytes,
      fmt::format("{} events older than the journal limit", pr.Events));
  auto g = journal::KeepNewest(home, "guard-*.log.gz", kGuardLogs, dryRun);
  add("old guard logs", g.Files, g.Bytes, "");
  auto a = journal::KeepNewest(home, "alerts-*.log.gz", kAlertLogs, dryRun);
  add("old alert logs", a.Files, a.Bytes, "");
  auto q = ExpireQuarantine(home, c.QuarantineKeepDays * kDay, c.QuarantineKeepMB * kMiB, dryRun, j,
                            now);
  add("quarantined copies", q.Count, q.Bytes,
      "past the quarantine limit; they can no longer be restored");

  struct stat st {};
  const bool hasState = ::lstat(JoinPath(home, "github-clean-state.json").c_str(), &st) == 0;
  const bool hasClones =
      ::lstat(JoinPath(home, "github-clean-clones").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (hasState || hasClones) {
    remediate::State s = remediate::LoadState(home);
    auto [n, b] = s.PruneClones(c.CloneKeepDays * kDay, c.CloneKeepMB * kMiB, dryRun, now);
    add("repository copies kept for github-clean --apply", n, b,
        "not used within the limit; --apply downloads them again");
    add("repositories in the github-clean progress", s.DropStale(kStaleRepos, dryRun, now), 0,
        "not seen for 90 days");
  }

  auto t = stale(home, dryRun, now, [](const std::string& name, bool isDir) {
    return !isDir && name.ends_with(".tmp");
  });
  add("unfinished temporary files", t.Count, t.Bytes, "");
  auto l = legacy(home, dryRun);
  add("files of reporting features that no longer exist", l.Count, l.Bytes, "");
  auto tt = staleTemp(tmp, dryRun, now);
  add("leftover folders in the temp folder", tt.Count, tt.Bytes, "");
  return rep;
}

std::vector<Item> Usage(const std::string& home, const config::Config* cfg) {
  const config::Config defaults;
  const config::Config& c = cfg != nullptr ? *cfg : defaults;
  auto mb = [](int64_t v) { return v > 0 ? fmt::format("{} MB", v) : std::string("no limit"); };
  auto days = [](int64_t v) { return v > 0 ? fmt::format("{} days", v) : std::string("no limit"); };
  std::vector<Item> items = {
      {"journal", 0, mb(c.JournalKeepMB) + " of archives, " + days(c.JournalKeepDays)},
      {"quarantine", 0, mb(c.QuarantineKeepMB) + ", " + days(c.QuarantineKeepDays)},
      {"logs", 0, fmt::format("5 MB each, {} + {} archives", kGuardLogs, kAlertLogs)},
      {"reports", 0,
       c.ReportKeep > 0 ? fmt::format("{} {}", c.ReportKeep, "reports") : std::string("no limit")},
      {"clones", 0, mb(c.CloneKeepMB) + ", " + days(c.CloneKeepDays)},
      {"other", 0, "settings, indicators, state"},
  };
  for (const auto& name : listNames(home)) {
    size_t i = 5;
    if (name.starts_with("journal")) {
      i = 0;
    } else if (name == "quarantine") {
      i = 1;
    } else if (name.starts_with("guard.log") || name.starts_with("guard-") ||
               name.starts_with("alerts")) {
      i = 2;
    } else if (name == "reports") {
      i = 3;
    } else if (name == "github-clean-clones") {
      i = 4;
    }
    items[i].Bytes += sizeOf(JoinPath(home, name));
  }
  return items;
}

}  // namespace qv::housekeep
