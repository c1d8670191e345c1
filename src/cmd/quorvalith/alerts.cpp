/*
 * Implements the alerts command: it reads the newest records of alerts.log and prints them as a
 * list or as JSON, or shows them in a dialog. cmdAlerts picks one way in a fixed order: marking as
 * reviewed comes before JSON, JSON before the dialog, and the list is both the default and the
 * fallback when the dialog fails. Marking goes to the running guard first and to the local store
 * only when the guard cannot be reached or answers not found. DialogLock keeps a second dialog
 * from opening while one is up.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "findings/threat_name.h"
#include "localapi/client.h"
#include "localapi/errors.h"
#include "localapi/transport.h"
#include "notify/notify.h"
#include "prompt/prompt.h"
#include "protection_cmd.h"
#include "reviewed/reviewed.h"

namespace qv::cli {

namespace {

constexpr std::string_view kNoAlerts =
    "No alerts yet. The guard writes one here for every HIGH or CRITICAL finding.";

// The time stamp of the log with its first "T" turned into a blank.
std::string shownTS(std::string ts) {
  if (auto t = ts.find('T'); t != std::string::npos) ts[t] = ' ';
  return ts;
}

std::string severityName(findings::Severity s) { return findings::String(s); }

// Runs of white space as one blank, the ends trimmed.
std::string collapse(std::string_view s) {
  std::string out;
  // A blank is only remembered here and written just before the next other character. That drops a
  // run at the end, and the check for empty output drops one at the start: "  a \n\t b  " becomes
  // "a b".
  bool space = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// Byte offsets of the code points of s.
std::vector<size_t> runeStarts(std::string_view s) {
  std::vector<size_t> at;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For "aéb" the offsets are 0,
  // 1 and 3, because é takes two bytes.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  return at;
}

std::string dialogText(const std::vector<notify::Alert>& alerts) {
  if (alerts.empty()) return std::string(kNoAlerts);
  std::string out;
  const size_t shown = std::min<size_t>(alerts.size(), 4);
  for (size_t k = 0; k < shown; ++k) {
    // The log is oldest first, so this walks back from the end: with five alerts it takes indexes
    // 4, 3, 2 and 1, and one is left for the "earlier" line.
    const auto& a = alerts[alerts.size() - 1 - k];
    out += shownTS(a.TS) + "  [" + severityName(a.Finding.Severity) + "]";
    if (a.Finding.Severity == findings::Severity::Critical) {
      out += "  ";
      out += findings::ThreatName(a.Finding);
    }
    out += fmt::format("\n{}\n", clip(a.Finding.Title, 96));
    if (!a.Finding.Path.empty()) {
      const std::string& p = a.Finding.Path;
      const auto at = runeStarts(p);
      if (at.size() > 96) {
        // Cut in the middle so that the file name at the end survives: 39 code points, the
        // ellipsis and the last 56 make 96 again.
        out += p.substr(0, at[39]) + "…" + p.substr(at[at.size() - 56]) + "\n";
      } else {
        out += p + "\n";
      }
    }
    out += clip(a.Response.empty() ? a.Why : a.Response, 120) + "\n\n";
  }
  if (alerts.size() > shown) {
    out += fmt::format("... and {} earlier alert(s).\n", alerts.size() - shown);
  }
  out += "All of them, with the full reasons: open Terminal and run  quorvalith alerts\n";
  out += "Restore or allow a file:  quorvalith history";
  return out;
}

void printList(const Ctx& c, ui::UI& u, const std::vector<notify::Alert>& alerts) {
  std::ostream& o = Out();
  if (alerts.empty()) {
    o << Mark("alerts") << kNoAlerts << "\n";
    return;
  }
  reviewed::Store store(JoinPath(JoinPath(c.DataDir, "guard"), "reviewed.json"));
  const reviewed::Marks marks = store.Load();
  bool open = false;
  for (const auto& a : alerts) {
    const auto& f = a.Finding;
    const std::string sev = severityName(f.Severity);
    const std::string name =
        f.Severity == findings::Severity::Critical ? findings::ThreatName(f) : sev;
    // The mark is checked against the alert's time as well as its key, so a later alert with the
    // same key counts as open again.
    const bool done = marks.Reviewed(a.Key(), reviewed::AlertTS(a.TS));
    // INFO alerts do not ask for a review, so they alone do not bring up the hint at the end.
    if (!done && f.Severity > findings::Severity::Info) open = true;
    // Every text of the log came from a scanned tree or a finding about one.
    o << fmt::format("{}  {}{}  {}{}\n", Escape(shownTS(a.TS)), u.SeverityPrefix(f.Severity),
                     u.C("BOLD", "[" + sev + "]"), u.C("BOLD", Escape(name)),
                     done ? "  (reviewed)" : "");
    o << fmt::format("      {}\n", Escape(f.Title));
    if (!f.Path.empty()) o << fmt::format("      {}\n", Escape(f.Path));
    o << fmt::format("      why: {}\n", Escape(a.Why));
    if (!a.Response.empty()) {
      o << fmt::format("      response: {}\n", Escape(a.Response));
    } else if (!f.Action.empty()) {
      o << fmt::format("      response: {}\n", Escape(f.Action));
    }
    o << "\n";
  }
  o << "quorvalith history   # restore / allow / remove quarantined files\n";
  if (open) o << "quorvalith alerts --reviewed   # mark them all as reviewed\n";
}

int markAllReviewed(const Ctx& c, ui::UI& u) {
  const std::string alertsPath = JoinPath(c.DataDir, "alerts.log");
  reviewed::Store store(JoinPath(JoinPath(c.DataDir, "guard"), "reviewed.json"));
  // Taken before anything is marked, because the same items are listed to the user afterwards.
  const auto items = reviewed::OpenItems(c.DataDir, alertsPath, store.Load());
  if (items.empty()) {
    Out() << Mark("alerts") << "Nothing to review.\n";
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Starting as not found lets an unreachable guard take the same path as one that answers not
  // found.
  Result<int> marked = Fail(ErrNotFound);
  // The connection only tests whether a guard listens, within 10 seconds, and is closed at once;
  // the request goes through a client of its own.
  if (auto fd = localapi::Dial(c.DataDir, deadline); fd) {
    ::close(*fd);
    marked = localapi::NewClient(c.DataDir).MarkReviewed({}, true);
  }
  // Any other error from the guard is reported below and not worked around by writing the store
  // here.
  if (!marked && Is(marked.error(), ErrNotFound)) {
    std::vector<std::string> keys;
    for (const auto& i : items) keys.push_back(i.Key);
    auto [n, st] = store.Mark(keys, std::chrono::system_clock::now());
    if (st) {
      // The journal entry is written only after the store took the marks, so it does not record a
      // failed attempt.
      auto j = OpenJournal(c);
      reviewed::Record(j.get(), "cli", keys);
      marked = n;
    } else {
      marked = Fail(st.error());
    }
  }
  if (!marked) {
    u.Err("Could not mark the alerts as reviewed: " + marked.error().Text());
    return 2;
  }
  std::ostream& o = Out();
  o << fmt::format("{}Marked {} alert(s) as reviewed:\n", Mark("alerts"), *marked);
  for (const auto& i : items) {
    o << "  [" << Escape(i.Severity) << "] " << Escape(i.Title);
    if (!i.Path.empty()) o << "  " << Escape(i.Path);
    o << "\n";
  }
  o << "They stay in `quorvalith alerts`. A threat that is still there is found again at the "
       "next full check\n(about every 6 hours) and then counts as to review again.\n";
  return 0;
}

int cmdAlerts(const std::vector<std::string>& args) {
  int64_t last = 10;
  bool gui = false, json = false, reviewedFlag = false;
  FlagSet fs("alerts", "[--last N] [--gui] [--json] [--reviewed]");
  fs.Int("last", &last, "number of alerts to show");
  fs.Bool("gui", &gui, "show them in a native dialog (what a notification click opens)");
  fs.Bool("json", &json, "print the raw alert records");
  fs.Bool("reviewed", &reviewedFlag,
          "mark every alert still to review as reviewed (they stay listed)");
  if (!ParseInterspersed(fs, args)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);
  // Marking works on all open items, so it returns before --last, --json and --gui matter.
  if (reviewedFlag) return markAllReviewed(*c, u);
  // Zero or less becomes 0, which lists the whole log. Larger values are capped before the cast:
  // 3000000000 becomes 2147483647.
  const int n = last <= 0 ? 0 : static_cast<int>(std::min<int64_t>(last, INT32_MAX));
  auto [alerts, st] = notify::ReadAlerts(JoinPath(c->DataDir, "alerts.log"), n);
  if (!st) {
    u.Err("Could not read alerts.log: " + st.error().Text());
    return 2;
  }
  if (json) {
    Json list = Json::array();
    for (const auto& a : alerts) list.push_back(notify::ToJson(a));
    // An empty list prints as null, not as [].
    Out() << (alerts.empty() ? std::string("null")
                             : DumpJson(list, {.indent = 2, .escapeHtml = true}))
          << "\n";
    return 0;
  }
  if (gui) {
    // Lives to the end of this block, so the lock is held while the dialog is open and released on
    // each return.
    DialogLock lock;
    // Another dialog is already up: end quietly and with success.
    if (!lock.Take(c->DataDir, ::time(nullptr))) return 0;
    if (prompt::InfoDialog("QuorValith alerts", dialogText(alerts), std::chrono::seconds(120))) {
      return 0;
    }
    printList(*c, u, alerts);
    return 0;
  }
  printList(*c, u, alerts);
  return 0;
}

}  // namespace

std::string clip(std::string_view s, size_t n) {
  std::string t = collapse(s);
  const auto at = runeStarts(t);
  // n counts code points, and 0 means no limit. The ellipsis takes one place: 200 letters with n =
  // 96 give the first 95 and "…".
  if (at.size() <= n || n == 0) return t;
  return t.substr(0, at[n - 1]) + "…";
}

DialogLock::~DialogLock() {
  // path_ is set only when this object made the file, so a refused Take leaves the other process's
  // lock alone.
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool DialogLock::Take(const std::string& dataDir, time_t now) {
  const std::string path = JoinPath(dataDir, "alerts-dialog.lock");
  // The second round is for a stale lock: the first removes it, the second creates a new one.
  // O_EXCL lets just one process create the file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
      path_ = path;
      return true;
    }
    if (errno != EEXIST) return true;  // no lock can be had: go on without one
    struct stat st {};
    // The dialog closes after 120 seconds, so a lock of 150 seconds or more is taken as left
    // behind. At 149 seconds it still counts.
    if (::lstat(path.c_str(), &st) == 0 && now - st.st_mtime < 150) return false;
    ::unlink(path.c_str());
  }
  // The file was there again after the removal, so another process holds the lock now.
  return false;
}

void registerAlerts() {
  Commands().push_back({"alerts", "recent alerts with the reason for each one", cmdAlerts});
}

}  // namespace qv::cli
