#include <unistd.h>

#include <chrono>

#include "base/quote.h"
#include "base/strings.h"
#include "protect/nofollow.h"
#include "protect/protect.h"

namespace qv::protect {

using namespace std::chrono_literals;

namespace {

// Why a child program failed, in one line: its exit status and the first line it wrote.
std::string failure(const platform::RunResult& r) {
  std::string_view text = TrimAsciiSpace(r.err);
  if (text.empty()) text = TrimAsciiSpace(r.out);
  text = text.substr(0, text.find('\n'));
  if (text.empty()) return fmt::format("exit status {}", r.code);
  return fmt::format("exit status {}: {}", r.code, text);
}

}  // namespace

bool Protector::RemovePersistence(findings::Finding& f) {
  Acting acting(*this);
  if (P->IsWindows()) {
    const std::string& name = f.Meta.Schtask;
    if (!name.empty()) {
      if (!DryRun) {
        auto r = P->RunEnv(30s, {}, "schtasks", {"/Delete", "/TN", name, "/F"});
        if (r.code != 0) {
          f.Action = fmt::format("deleting scheduled task {} failed ({})", name, failure(r));
          return false;
        }
      }
      f.Action = "deleted scheduled task " + name;
      Entry e = entryFor(f, "schtask");
      e.Original.clear();
      e.Name = name;
      record(std::move(e));
      return true;
    }
  } else {
    if (P->IsLinux() && !f.Meta.SystemdUnit.empty()) return persistenceLinux(f);
    if (P->IsMac() && !f.Meta.LaunchdPlist.empty()) return persistenceMac(f);
    if (!f.Meta.CronLine.empty()) return removeCron(f);
  }
  if (f.Meta.Quarantine) return Quarantine(f);
  return false;
}

// The unit's file goes to the quarantine whatever systemctl answered, so the unit cannot
// come back at the next sign-in; the outcome is a success only when every step was.
bool Protector::quarantineUnit(findings::Finding& f, const std::string& pre, bool ok) {
  bool quarantined = true;
  f.Action.clear();
  if (!f.Path.empty() && lstatPath(f.Path)) quarantined = Quarantine(f);
  std::string text = pre;
  if (!f.Action.empty()) text = text.empty() ? f.Action : text + "; " + f.Action;
  f.Action = text;
  return ok && quarantined;
}

bool Protector::persistenceLinux(findings::Finding& f) {
  const std::string& unit = f.Meta.SystemdUnit;
  if (!validUnitName(unit)) {
    f.Action = "not removed: unexpected unit name " + Quote(unit);
    return false;
  }
  bool ok = true;
  std::string pre = "disabled user unit " + unit;
  if (!DryRun) {
    // "--" keeps a unit named like an option from being read as one.
    auto r = P->RunEnv(30s, {}, "systemctl", {"--user", "disable", "--now", "--", unit});
    if (r.code != 0) {
      ok = false;
      pre = fmt::format("disabling user unit {} failed ({})", unit, failure(r));
    }
  }
  bool done = quarantineUnit(f, pre, ok);
  if (!DryRun) {
    auto r = P->RunEnv(30s, {}, "systemctl", {"--user", "daemon-reload"});
    if (r.code != 0) {
      done = false;
      f.Action += fmt::format("; systemctl --user daemon-reload failed ({})", failure(r));
    }
  }
  return done;
}

bool Protector::persistenceMac(findings::Finding& f) {
  const std::string& plist = f.Meta.LaunchdPlist;
  bool ok = true;
  std::string pre = "booted out " + plist;
  if (!DryRun) {
    auto r = P->RunEnv(30s, {}, "launchctl", {"bootout", fmt::format("gui/{}", ::getuid()), plist});
    if (r.code != 0) {
      ok = false;
      pre = fmt::format("launchctl bootout {} failed ({})", plist, failure(r));
    }
  }
  return quarantineUnit(f, pre, ok);
}

bool Protector::removeCron(findings::Finding& f) {
  const std::string& line = f.Meta.CronLine;
  std::string backup;
  if (!DryRun) {
    auto list = P->RunRC(15s, "crontab", {"-l"});
    if (list.code != 0) {
      f.Action = fmt::format("crontab line not removed: crontab -l failed ({})", failure(list));
      return false;
    }
    int removed = 0;
    const std::string rest = removeCronLine(list.out, line, removed);
    if (removed == 0) {
      f.Action = "crontab line not removed: the line is no longer in the crontab";
      return false;
    }
    auto s = stashData("crontab.bak", list.out, 0600);
    if (!s) {
      f.Action = "crontab line not removed (backup error)";
      return false;
    }
    backup = *s;
    auto w = P->RunInput(15s, rest, "crontab", {"-"});
    if (w.code != 0) {
      f.Action = fmt::format("crontab line not removed: crontab - failed (exit status {}{}{})",
                             w.code, w.err.empty() ? "" : ": ",
                             TrimAsciiSpace(w.err).substr(0, TrimAsciiSpace(w.err).find('\n')));
      return false;
    }
    f.Action = fmt::format("removed crontab line (old crontab in {})", backup);
  } else {
    f.Action = "removed crontab line";
  }
  Entry e = entryFor(f, "cron");
  e.Original.clear();
  e.Line = line;
  record(std::move(e));
  return true;
}

}  // namespace qv::protect
