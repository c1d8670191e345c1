#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/heuristics.h"
#include "protect/nofollow.h"
#include "protect/protect.h"
#include "protect/walk.h"

namespace qv::protect {

namespace {

// Process descriptors through the system calls: this C library's header declares them
// without C linkage.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdKill(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0; }

bool persistenceLike(const findings::Finding& f) {
  return f.Category.starts_with("persistence_") || f.Category == "rat_footprint" ||
         f.Category == "stage4_runtime";
}

bool processFinding(const findings::Finding& f) {
  return f.Category == "malicious_process" || f.Category == "c2_connection" ||
         f.Category == "hidden_node";
}

}  // namespace

void Protector::info(const std::string& msg) {
  if (UI == nullptr) return;
  UI->Info(DryRun ? "[dry-run] " + msg : msg);
}

std::vector<findings::Finding> Protector::Respond(std::vector<findings::Finding>& list, bool kill,
                                                  bool autoAct, const DecideFn& ask) {
  std::vector<findings::Finding> acted;
  for (findings::Finding& f : list) {
    bool ok = false;
    try {
      ok = handle(f, kill, autoAct, ask);
    } catch (const std::exception& e) {
      f.Action = fmt::format("response failed: {}", e.what());
    } catch (...) {
      f.Action = "response failed: unknown error";
    }
    if (DryRun && !f.Action.empty() && !f.Action.starts_with("would")) {
      f.Action = "would have: " + f.Action;
    }
    if (ok) acted.push_back(f);
  }
  return acted;
}

bool Protector::handle(findings::Finding& f, bool kill, bool autoAct, const DecideFn& ask) {
  if (f.Severity < findings::Severity::Critical) return false;
  if (processFinding(f)) return kill && f.Meta.Kill && Kill(f);
  if (f.Path.empty() || !(f.Meta.Cleanable || f.Meta.Quarantine || persistenceLike(f))) {
    return false;
  }
  if (KeptByUser(f)) {
    f.Action = "kept (user decision, unchanged file)";
    return false;
  }
  if (!ask) return autoAct && reversible(f);
  const std::string answer = ask(f, ActionWord(f));
  if (answer == "delete") return confirmed(f);
  if (answer == "keep") {
    Remember(f.Path, f.Title, "keep");
    f.Action = "kept by user";
    return false;
  }
  if (!autoAct) {
    f.Action = fmt::format("no decision ({}); left in place", answer);
    return false;
  }
  if (!reversible(f)) return false;
  f.Action = fmt::format("no decision ({}); {}", answer, f.Action);
  return true;
}

std::string Protector::ActionWord(const findings::Finding& f) {
  if (f.Category == "malicious_package" && f.Meta.Quarantine) return "Quarantine the folder";
  if (!f.Meta.StripLines.empty()) return "Remove hidden entries";
  if (f.Meta.Cleanable) return "Remove payload";
  if (persistenceLike(f)) return "Remove persistence";
  return "Delete the file";
}

bool Protector::reversible(findings::Finding& f) {
  if (persistenceLike(f)) return RemovePersistence(f);
  if (f.Meta.Cleanable) return Clean(f);
  if (f.Meta.Quarantine) return Quarantine(f);
  return false;
}

bool Protector::confirmed(findings::Finding& f) {
  if (f.Category == "malicious_package" && f.Meta.Quarantine) return Quarantine(f);
  if (f.Meta.Cleanable) return Clean(f);
  if (persistenceLike(f)) return RemovePersistence(f);
  return Delete(f);
}

bool Protector::sameProcess(int pid, const std::string& cmd, int64_t started) {
  if (SameProcess) return SameProcess(pid, cmd, started);
  return P->SameProcess(pid, cmd, started);
}

bool Protector::Kill(findings::Finding& f) {
  const int pid = f.Meta.PID;
  // Never this program, nor the program that started it.
  if (pid <= 0 || pid == static_cast<int>(::getpid()) || pid == static_cast<int>(::getppid())) {
    return false;
  }
  if (DryRun) {
    f.Action = fmt::format("would kill PID {}", pid);
    return true;
  }
  Acting acting(*this);
  auto gone = [&] {
    f.Action = fmt::format("not killed: PID {} has exited or is now another program", pid);
    return false;
  };
  bool ok = false;
  int fd = P->IsLinux() ? pidfdOpen(pid) : -1;
  if (fd < 0 && P->IsLinux() && errno == ESRCH) return gone();
  if (fd >= 0) {
    // The descriptor pins the process that was checked: the signal cannot reach another
    // program that took over the id meanwhile.
    Fd pin(fd);
    if (!sameProcess(pid, f.Meta.Cmd, f.Meta.Started)) return gone();
    ok = pidfdKill(pin.Get());
  } else {
    if (!sameProcess(pid, f.Meta.Cmd, f.Meta.Started)) return gone();
    ok = P->Kill(pid);
  }
  f.Action =
      ok ? fmt::format("killed PID {}", pid) : fmt::format("kill PID {} failed (permission?)", pid);
  Entry e = entryFor(f, "kill");
  e.Original.clear();
  e.PID = pid;
  e.Cmd = f.Meta.Cmd;
  e.OK = ok;
  record(std::move(e));
  return ok;
}

namespace {

// The owner and the link-free path of what an action is about to take.
void noteOrigin(Entry& e, const Place& at, const struct stat& st) {
  e.Real = at.real;
  e.UID = st.st_uid;
  e.GID = st.st_gid;
}

const char* const kNoHistory = "the quarantine history could not be written";

}  // namespace

bool Protector::Quarantine(findings::Finding& f) {
  if (f.Path.empty()) return false;
  Acting acting(*this);
  if (!lstatPath(f.Path)) return false;
  const uint32_t mode = fileMode(f.Path);
  auto at = PlaceOf(f.Path);
  if (!at) {
    f.Action = "quarantine failed: " + at.error().Text();
    return false;
  }
  // Nothing is acted on when the line that tells where the copy went cannot be written.
  if (!DryRun && !historyWritable()) {
    f.Action = std::string("quarantine failed: ") + kNoHistory;
    return false;
  }
  struct stat src {};
  auto s = stash(DryRun ? f.Path : at->at(), &src);
  if (!s) {
    f.Action = "quarantine failed (copy error)";
    return false;
  }
  f.Action = "quarantined to " + *s;
  Entry e = entryFor(f, "quarantine");
  e.Copy = *s;
  e.Mode = mode;
  if (DryRun) {
    record(e);
    info("Quarantined " + f.Path);
    return true;
  }
  noteOrigin(e, *at, src);
  auto fail = [&](const std::string& why) {
    // The copy goes only when the original is still in place as it was copied.
    if (sameTree(at->at(), *s)) dropCopy(*s);
    f.Action = "quarantine failed: " + why;
    return false;
  };
  const std::string aside = TempName();
  auto mark = markPending(e, at->real, aside, "");
  if (!mark) return fail(mark.error().Text());
  if (auto rm = removeChecked(*at, src, aside); !rm) {
    ::unlink(mark->c_str());
    return fail(rm.error().Text());
  }
  // Done: the line is written now, or by the next protector that finds the mark.
  if (record(e)) ::unlink(mark->c_str());
  info("Quarantined " + f.Path);
  return true;
}

bool Protector::Clean(findings::Finding& f) {
  if (!f.Meta.StripLines.empty()) return cleanLines(f);
  Acting acting(*this);
  auto at = PlaceOf(f.Path);
  if (!at) return false;
  auto r = readNoFollow(at->at(), kCleanLimit);
  if (!r) {
    struct stat st {};
    if (::fstatat(at->dir.Get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > kCleanLimit) {
      info("Left " + f.Path + " in place: it is larger than 20 MiB, too large to clean");
    }
    return false;
  }
  auto set = indicators();
  if (!set) return false;
  const std::string& text = r->data;
  const int64_t cut = helpers::PayloadCut(text, *set);
  std::string_view tail;
  if (cut > 0) {
    tail = std::string_view(text).substr(static_cast<size_t>(cut));
    while (!tail.empty() && (tail.back() == ' ' || tail.back() == '\t' || tail.back() == '\r' ||
                             tail.back() == '\n')) {
      tail.remove_suffix(1);
    }
  }
  if (cut <= 0 || tail.empty() || tail.find('\n') != std::string_view::npos) {
    f.Meta.MidFileInjection = true;
    if (!Quarantine(f)) return false;
    f.Action = "payload is not a trailing append; whole file " + f.Action;
    return true;
  }
  const std::string head = cutHead(text, cut);
  const auto removed = static_cast<int64_t>(text.size()) - static_cast<int64_t>(head.size());
  if (!rewrite(
          f, *at, *r, head,
          [&](Entry& e) {
            e.Cut = cut;
            e.RemovedBytes = removed;
          },
          [&](const std::string& copy) {
            return fmt::format("removed {} bytes of payload (original in {})", removed, copy);
          })) {
    return false;
  }
  f.Meta.Cut = cut;
  info("Stripped payload from " + f.Path);
  return true;
}

bool Protector::cleanLines(findings::Finding& f) {
  Acting acting(*this);
  auto at = PlaceOf(f.Path);
  if (!at) return false;
  auto r = readNoFollow(at->at(), kCleanLimit);
  if (!r) return false;
  std::vector<std::string> removed;
  const std::string kept = stripLines(r->data, f.Meta.StripLines, removed);
  if (removed.empty()) {
    f.Action = "clean failed: entries not found";
    return false;
  }
  const std::string keys = Join(removed, ", ");
  if (!rewrite(
          f, *at, *r, kept,
          [&](Entry& e) {
            e.RemovedBytes =
                static_cast<int64_t>(r->data.size()) - static_cast<int64_t>(kept.size());
            e.Line = keys;
          },
          [&](const std::string& copy) {
            return fmt::format("removed {} line(s): {} (original in {})", removed.size(), keys,
                               copy);
          })) {
    return false;
  }
  info("Removed " + keys + " from " + f.Path);
  return true;
}

bool Protector::rewrite(findings::Finding& f, const Place& at, const ReadResult& r,
                        const std::string& content, const std::function<void(Entry&)>& fill,
                        const std::function<std::string(const std::string&)>& done) {
  if (!DryRun && !historyWritable()) {
    f.Action = std::string("clean failed: ") + kNoHistory;
    return false;
  }
  auto s = stashData(f.Path, r.data, r.st.st_mode);
  if (!s) {
    f.Action = "clean failed (backup error)";
    return false;
  }
  f.Action = done(*s);
  Entry e = entryFor(f, "clean");
  e.Copy = *s;
  fill(e);
  if (DryRun) {
    record(std::move(e));
    return true;
  }
  noteOrigin(e, at, r.st);
  const std::string temp = TempName();
  auto mark = markPending(e, at.real, "", temp);
  Status st = mark ? replaceFile(at, content, r.st, temp) : Status(Fail(mark.error()));
  if (!st) {
    if (mark) ::unlink(mark->c_str());
    // The copy goes only when the file is still in place as it was copied.
    if (sameContent(at.at(), *s)) dropCopy(*s);
    f.Action = "clean failed: " + st.error().Text();
    return false;
  }
  if (record(std::move(e))) ::unlink(mark->c_str());
  return true;
}

bool Protector::Delete(findings::Finding& f) {
  if (f.Path.empty()) return false;
  Acting acting(*this);
  auto st = lstatPath(f.Path);
  if (!st) return false;
  const std::string sum = S_ISREG(st->st_mode) ? helpers::SHA256(f.Path) : "";
  f.Action = "deleted (user confirmed)";
  Entry e = entryFor(f, "delete");
  e.SHA256 = sum;
  if (!DryRun) {
    e.Mode = 0;  // the path is gone once the line is written
    auto at = PlaceOf(f.Path);
    Status rm = at ? Status{} : Status(Fail(at.error()));
    const std::string aside = TempName();
    Result<std::string> mark = Fail(Error("no place"));
    if (rm) mark = markPending(e, at->real, aside, "");
    if (rm && !mark) rm = Fail(mark.error());
    if (rm) rm = removeChecked(*at, *st, aside);
    if (!rm) {
      if (mark) ::unlink(mark->c_str());
      f.Action = "delete failed: " + rm.error().Text();
      return false;
    }
    if (record(std::move(e))) ::unlink(mark->c_str());
  } else {
    record(std::move(e));
  }
  info("Deleted " + f.Path);
  return true;
}

std::string Protector::decisionSum(const std::string& path, const std::string& title) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return "dir:" + helpers::SHA256Hex(title);
  }
  return helpers::SHA256(path);
}

Decisions Protector::decisionsCopy() {
  std::lock_guard<std::mutex> lock(mu_);
  return decisions_;
}

void Protector::Remember(const std::string& path, const std::string& title,
                         const std::string& verdict) {
  if (path.empty()) return;
  const double now = nowSeconds();
  // A folder allowed after its restore is matched, as any kept folder, by the title of the
  // finding that quarantined it, which the next response compares with.
  std::string sumTitle = title;
  struct stat st {};
  if (title == kAllowedByUser && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::vector<Entry> all = Entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->Original == path && !it->Copy.empty() && it->Type != "restore" &&
          !it->Title.empty()) {
        sumTitle = it->Title;
        break;
      }
    }
  }
  const decision d{verdict, decisionSum(path, sumTitle), now, title};
  {
    std::lock_guard<std::mutex> lock(mu_);
    decisions_[path] = d;
  }
  if (DryRun) return;
  // One rewrite at a time, here and in other processes on the same home: each merges
  // what the file holds now, so no writer drops another's decision.
  std::lock_guard<std::mutex> fileLock(decFileMu_);
  Fd lockFd(::open((decPath_ + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lockFd.Valid()) {
    while (::flock(lockFd.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  Decisions merged;
  if (auto r = readNoFollow(decPath_, kDecisionsLimit); r) {
    if (auto disk = ParseDecisions(r->data); disk) merged = std::move(*disk);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : decisions_) {
      auto it = merged.find(k);
      if (it == merged.end() || it->second.TS <= v.TS) merged[k] = v;
    }
  }
  merged[path] = d;
  dropExpired(merged, now);
  (void)atomicfile::WriteMode(decPath_, DumpDecisions(merged), 0600);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : merged) {
      auto it = decisions_.find(k);
      if (it == decisions_.end() || it->second.TS < v.TS) decisions_[k] = v;
    }
  }
}

bool Protector::KeptByUser(const findings::Finding& f) {
  decision d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = decisions_.find(f.Path);
    if (it == decisions_.end()) return false;
    d = it->second;
  }
  if (d.Decision != "keep" || nowSeconds() - d.TS > kKeepSeconds) return false;
  const std::string sum = decisionSum(f.Path, f.Title);
  return !sum.empty() && sum == d.SHA256;
}

}  // namespace qv::protect
