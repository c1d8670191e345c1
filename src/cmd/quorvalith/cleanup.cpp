/*
 * Shows how much disk space each store in the data folder takes and removes what is past its
 * limit. The cleanup command lets housekeep do the removal, measures the stores again for its
 * table, and then reports each removed group. diskSummary condenses the same measurement into one
 * line for other callers.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "housekeep/housekeep.h"
#include "status.h"

namespace qv::cli {

std::string diskSummary(const Ctx& c) {
  int64_t total = 0;
  std::vector<std::string> big;
  for (const auto& item : housekeep::Usage(c.DataDir, &c.Cfg)) {
    total += item.Bytes;
    // Names a store from exactly 1 MiB up: 1,048,576 bytes is listed, 1,048,575 is not. Smaller
    // stores still count in the total, which can therefore exceed the sum of the named ones.
    if (item.Bytes > 1048575) big.push_back(item.Name + " " + housekeep::MB(item.Bytes));
  }
  std::string text = housekeep::MB(total);
  if (!big.empty()) text += " (" + Join(big, ", ") + ")";
  return text + ". Limits and cleanup: quorvalith cleanup";
}

namespace {

int cmdCleanup(const std::vector<std::string>& args) {
  bool dryRun = false;
  FlagSet fs("cleanup", "[--dry-run]");
  fs.Bool("dry-run", &dryRun, "show what would be removed; remove nothing");
  // The parser has already printed the error or the usage, so only the exit code is left to give.
  if (!ParseInterspersed(fs, args)) return 2;
  auto ctx = MustCtx();
  if (!ctx) return 2;
  const Ctx& c = *ctx;
  ui::UI u = NewUI(false, false);
  auto j = OpenJournal(c);

  // A dry run takes the same path and returns the same kind of report, so both modes share the
  // output code below.
  const housekeep::Report done = housekeep::Run(c.DataDir, &c.Cfg, dryRun, j.get());

  u.Section("DISK USE  " + c.DataDir);
  // Measured after the run, so a real cleanup shows what is left.
  int64_t total = 0;
  u.P("  {:<12} {:>10}   {}", "store", "size", "limit");
  for (const auto& item : housekeep::Usage(c.DataDir, &c.Cfg)) {
    total += item.Bytes;
    u.P("  {:<12} {:>10}   {}", item.Name, housekeep::MB(item.Bytes), item.Limit);
  }
  u.P("  {:<12} {:>10}", "total", housekeep::MB(total));
  u.P("");

  if (done.Lines.empty()) {
    u.OK("Nothing is past its limit. The guard checks this once a day.");
    return 0;
  }
  // Added up from the report's lines, not from two measurements, so a dry run can forecast the
  // figure too.
  int64_t freed = 0;
  for (const auto& l : done.Lines) {
    freed += l.Bytes;
    std::string line = fmt::format("{} {} {} ({})", dryRun ? "Would remove" : "Removed", l.Count,
                                   l.What, housekeep::MB(l.Bytes));
    if (!l.Note.empty()) line += ": " + l.Note;
    u.Info(line);
  }
  if (dryRun) {
    u.Info(fmt::format("Dry run: nothing was removed. `quorvalith cleanup` frees {}.",
                       housekeep::MB(freed)));
  } else {
    u.OK(housekeep::MB(freed) + " freed.");
  }
  u.Info(
      "Limits are settings: journal_keep_mb, journal_keep_days, quarantine_keep_days, "
      "quarantine_keep_mb, clone_keep_days, clone_keep_mb (0 = no limit).");
  return 0;
}

}  // namespace

void registerCleanup() {
  Commands().push_back({"cleanup",
                        "show what QuorValith occupies on disk and remove what is past its limits",
                        cmdCleanup});
}

}  // namespace qv::cli
