/*
 * Implements the history and restore commands, which list past detections, put quarantined files
 * back, allow them, or delete the stored copies. cmdHistory parses the flags, then carries out at
 * most one of restore, allow and remove, tested in that order; without any of them it prints a
 * listing. The listing comes from the journal when the data directory has one, otherwise from the
 * protector's own entries, which formatHistory lays out as a table. cmdRestore rewrites its
 * arguments and hands them to cmdHistory.
 */
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/json.h"
#include "base/path.h"
#include "journal/journal.h"
#include "journal_view.h"
#include "mgmt_cmd.h"
#include "ui/text.h"

namespace qv::cli {

namespace {

// The first n bytes of s, shortened to a character boundary so no half character is shown.
std::string cutBytes(const std::string& s, size_t n) {
  // Past this return s is longer than n, so the loop may read s[n], the first byte to be cut off.
  // While that is a UTF-8 continuation byte the cut lies inside a character and moves left: for a
  // lone three-byte character and n = 2, n goes to 1, then 0, and the result is empty.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A limit as the views take it; anything beyond int shows everything anyway.
int viewLimit(int64_t limit) {
  // The clamp has to come before the cast: 5000000000 becomes 2147483647 here, while a bare cast
  // would keep the low 32 bits and give 705032704.
  return static_cast<int>(std::clamp<int64_t>(limit, INT32_MIN, INT32_MAX));
}

// An empty list is printed as null, not as [], so whatever reads the --json output has to accept
// both forms.
void printJson(const Json& list) {
  Out() << (list.empty() ? std::string("null") : DumpJson(list, {.indent = 2, .escapeHtml = true}))
        << "\n";
}

struct historyFlags {
  std::string restore, allow, remove;
  int64_t limit = 50;
  bool details = false, json = false, all = false;
  std::string severity;
  StringList kinds;
  std::string since, path;
  bool archive = false;
  std::string note;
  bool force = false;
};

// What stands in the way of a restore, in the user's words.
void restoreFailed(ui::UI& u, const std::string& path, const Error& err) {
  if (err.Is(ErrNotFound)) {
    u.Err("No quarantine entry for " + path);
  } else {
    u.Err(err.Text());
  }
}

// Returns 0 on success, 1 when a restore, allow or remove fails, and 2 for bad flags, a missing
// context or an unreadable --since. The action flags are not checked against each other: given
// --remove and --restore together, the restore runs and the remove is ignored.
int cmdHistory(const std::vector<std::string>& args) {
  historyFlags f;
  FlagSet fs("history",
             "[filters] [--all] [--details] | --restore PATH | --allow PATH [--note TEXT] | "
             "--remove PATH");
  fs.String("restore", &f.restore, "put the original back (it is still malicious)");
  fs.String("allow", &f.allow, "restore and stop flagging this exact file content");
  fs.String("remove", &f.remove, "delete the quarantined copies permanently");
  fs.Int("limit", &f.limit, "number of entries to show");
  fs.Bool("details", &f.details, "show the evidence behind each entry");
  fs.Bool("json", &f.json, "print the raw entries as JSON");
  fs.Bool("all", &f.all, "every recorded event in time order, nothing collapsed");
  fs.String("severity", &f.severity,
            "only findings at this `LEVEL` or above (warning, high, critical)");
  fs.List("kind", &f.kinds,
          "only this `KIND`: finding, action, decision, sweep, guard, update, error, feedback "
          "(repeatable)");
  fs.String("since", &f.since, "only events newer than `WHEN`: 30m, 24h, 7d, 2w or a date");
  fs.String("path", &f.path, "only events whose path, title or command contains `TEXT`");
  fs.Bool("archive", &f.archive, "also read the rotated journal archives");
  fs.String("note", &f.note, "with --allow: why this is a false positive (recorded as feedback)");
  fs.Bool("force", &f.force,
          "with --restore or --allow: put the copy back even over what is at the path now");
  if (!ParseInterspersed(fs, args)) return 2;
  // The quarantine records absolute paths; users type them relative to where they are.
  for (std::string* p : {&f.restore, &f.allow, &f.remove}) *p = AbsPath(*p);
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);
  auto prot = protect::New(c->P, c->I, c->DataDir, &u, false);
  // prot gets just the raw pointer while j keeps ownership, so j has to stay in scope for as long
  // as prot is used.
  auto j = OpenJournal(*c);
  // Restores and purges record their own history lines; they reach the journal too.
  prot->AttachJournal(j.get(), "cli");

  if (!f.restore.empty()) {
    if (auto st = prot->Restore(f.restore, f.force); !st) {
      restoreFailed(u, f.restore, st.error());
      return 1;
    }
    u.OK("Restored " + f.restore +
         ". It is malicious as far as the scanner knows: re-scan before use.");
    return 0;
  }
  if (!f.allow.empty()) {
    if (auto st = prot->Restore(f.allow, f.force); !st) {
      restoreFailed(u, f.allow, st.error());
      return 1;
    }
    // Reached after a successful restore, so a failed --allow leaves neither a decision nor a
    // feedback event behind.
    prot->Remember(f.allow, "allowed by user", "keep");
    journal::Event e;
    e.Ctx = "cli";
    e.Kind = "feedback";
    e.Title = "marked as a false positive";
    e.Path = f.allow;
    e.Note = f.note;
    j->Write(e);
    u.OK("Restored and allowed " + f.allow +
         " (this exact content will not be flagged again for 30 days)");
    return 0;
  }
  if (!f.remove.empty()) {
    const int n = prot->Purge(f.remove);
    if (n == 0) {
      u.Err("No quarantined copy of " + f.remove);
      return 1;
    }
    u.OK(fmt::format("Removed {} quarantined cop{} of {}", n, n == 1 ? "y" : "ies", f.remove));
    return 0;
  }

  // The filter flags are read in this branch alone. Without a journal, --since, --severity, --kind
  // and --path have no effect, and even a malformed --since goes unreported.
  if (journal::Exists(c->DataDir)) {
    journal::Filter filter;
    filter.Kinds = f.kinds.values;
    if (!f.severity.empty()) {
      filter.MinSev = findings::ParseSeverity(f.severity);
      // The default goes into filter.Kinds and leaves f.kinds empty, so the choice of layout below
      // still picks the collapsed view for a severity given alone.
      if (filter.Kinds.empty()) filter.Kinds = {"finding"};
    }
    auto since = parseSince(f.since, journal::Clock::now());
    if (!since) {
      u.Err(since.error().Text());
      return 2;
    }
    // A default time point stands for no --since, in which case the filter keeps its own initial
    // value.
    if (*since != journal::TimePoint{}) filter.Since = *since;
    filter.Text = f.path;
    filter.Archives = f.archive;
    const auto events = journal::Read(c->DataDir, filter);
    if (f.json) {
      Json list = Json::array();
      for (const auto& e : tail(events, viewLimit(f.limit))) list.push_back(journal::ToJson(e));
      printJson(list);
    } else if (events.empty()) {
      u.Info("Nothing recorded for this selection.");
    } else if (f.all || !f.kinds.values.empty()) {
      // Naming a --kind selects the uncollapsed layout just as --all does.
      Out() << formatJournalAll(events, viewLimit(f.limit), f.details);
    } else {
      Out() << formatJournal(events, viewLimit(f.limit), f.details);
    }
    return 0;
  }

  const auto entries = tail(prot->Entries(), viewLimit(f.limit));
  if (f.json) {
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(protect::ToJson(e));
    printJson(list);
  } else if (entries.empty()) {
    u.Info("Protection history is empty.");
  } else {
    Out() << formatHistory(entries, f.details);
  }
  return 0;
}

// Takes --force or -force out of any position; the first argument left is the path and further
// ones are ignored.
int cmdRestore(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  bool force = false;
  for (const auto& a : args) {
    if (a == "--force" || a == "-force") {
      force = true;
    } else {
      rest.push_back(a);
    }
  }
  // A first argument starting with a dash counts as a flag, so "restore --help" shows the listing.
  // A file with such a name can be given as ./-name.
  if (rest.empty() || rest[0].rfind('-', 0) == 0) return cmdHistory({});
  if (force) return cmdHistory({"--restore", rest[0], "--force"});
  return cmdHistory({"--restore", rest[0]});
}

}  // namespace

std::string formatHistory(const std::vector<protect::Entry>& entries, bool details) {
  std::string out = fmt::format("  {:<19} {:<11} {:<38} {}\n", "when", "action", "threat", "path");
  for (const auto& e : entries) {
    // The cut is counted in bytes and matches the 38-wide column; Title stands in when an entry
    // has no Threat.
    const std::string threat = ui::Clean(cutBytes(e.Threat.empty() ? e.Title : e.Threat, 38));
    // The first source that yields text wins: path, process id, name, line. An entry with no path
    // and PID 4242 shows "pid 4242".
    std::string where = e.Original;
    if (where.empty() && e.PID > 0) where = fmt::format("pid {}", e.PID);
    if (where.empty()) where = e.Name;
    if (where.empty()) where = e.Line;
    std::string suffix;
    if (e.RemovedBytes > 0) suffix += fmt::format("  ({} bytes stripped)", e.RemovedBytes);
    // OK is optional, and an unset value does not count as a failure.
    if (e.OK.has_value() && !*e.OK) suffix += "  [failed]";
    if (e.DryRun) suffix += "  [dry-run]";
    out += fmt::format("  {:<19} {:<11} {:<38} {}{}\n", ui::Clean(e.TS), ui::Clean(e.Type), threat,
                       ui::Clean(where), suffix);
    const std::string why = !e.Reason.empty()     ? e.Reason
                            : !e.Evidence.empty() ? e.Evidence.front()
                                                  : std::string();
    if (!why.empty()) out += fmt::format("      why: {}\n", ui::Clean(why));
    if (!details) continue;
    // The comparison is with the cleaned and cut threat, so a title of more than 38 bytes that
    // stood in for a missing Threat is printed here in full.
    if (!e.Title.empty() && ui::Clean(e.Title) != threat) {
      out += fmt::format("      finding: {}\n", ui::Clean(e.Title));
    }
    for (const auto& ev : e.Evidence) out += fmt::format("      - {}\n", ui::Clean(ev));
    if (!e.Cmd.empty()) out += fmt::format("      cmd: {}\n", ui::Clean(e.Cmd));
    if (!e.Copy.empty()) out += fmt::format("      copy: {}\n", ui::Clean(e.Copy));
  }
  out += "\n  quorvalith history --details | --restore <path> | --allow <path> | --remove <path>\n";
  return out;
}

void registerHistory() {
  Commands().push_back(
      {"history", "protection history: restore, allow or remove quarantined files", cmdHistory});
  Commands().push_back(
      {"restore", "put a quarantined file back (alias for history --restore)", cmdRestore});
}

}  // namespace qv::cli
