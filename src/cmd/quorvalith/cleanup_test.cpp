/*
 * Runs the cleanup command in process against a temporary home and checks its exit code, its text
 * and the files left on disk. The helpers build dated quarantine folders with matching index
 * lines, and a 1 MB limit makes two copies of one mebibyte one too many. The last test calls
 * diskSummary directly to pin its threshold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/json.h"
#include "cli_fixture.h"
#include "protect/protect.h"
#include "status.h"

namespace {

using qv::cli::test::Cli;
namespace fs = std::filesystem;
constexpr int64_t kMiB = 1 << 20;

// Creates missing parent folders and replaces an existing file, so a second call on the same path
// changes its size.
void sized(const fs::path& p, int64_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(static_cast<size_t>(n), 'x');
}

class Cleanup : public Cli {
 protected:
  fs::path data() const { return home_.DataDir(); }
  // A dated quarantine folder daysAgo old holding one copy of original, recorded in the history.
  fs::path quarantined(int daysAgo, int64_t size, const std::string& original) {
    // Goes back in steps of 24 hours: 5 days ago is 120 hours before now. The folder name made
    // from this time carries the age.
    const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                          std::chrono::hours(24 * daysAgo));
    const fs::path dir = data() / "quarantine" / qv::protect::DatedFolder(t);
    const fs::path copy = dir / "1" / fs::path(original).filename();
    sized(copy, size);
    qv::protect::Entry e;
    // The same time for every copy, so two copies differ in age only by their folder names.
    e.TS = "2026-01-01T00:00:00";
    e.Type = "quarantine";
    e.Original = original;
    e.Copy = copy.string();
    // Appends, so a second copy keeps the first one's entry. The folder exists by now because
    // sized created it for the copy.
    std::ofstream(data() / "quarantine" / "index.jsonl", std::ios::app)
        << qv::DumpJson(qv::protect::ToJson(e)) << "\n";
    return dir;
  }
  void limitQuarantine() {
    fs::create_directories(data());
    // Only the size limit is set, so the age limit in the table stays at its default of 90 days.
    // With the journal off, OpenJournal hands over a disabled one.
    std::ofstream(data() / "config.json") << R"({"quarantine_keep_mb": 1, "journal": false})";
  }
  // The table's quarantine row.
  static std::string quarantineRow(const std::string& out) {
    // The two leading spaces and the one behind keep the search on the table row; "1 quarantined
    // copies" and the setting names do not match.
    const size_t at = out.find("  quarantine ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
};

TEST_F(Cleanup, FreshFolderListsEveryStoreEmpty) {
  const auto o = run({"cleanup"});
  EXPECT_EQ(o.code, 0);
  // Pins the column layout: names padded to 12, sizes right-aligned to 10, then three spaces
  // before the limit.
  const std::string table =
      "  store              size   limit\n"
      "  journal             0 B   100 MB of archives, 365 days\n";
  EXPECT_NE(o.out.find("  DISK USE  " + data().string() + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(table), std::string::npos) << o.out;
  for (const char* store : {"quarantine", "logs", "reports", "clones", "other"}) {
    EXPECT_NE(o.out.find(fmt::format("  {:<12} {:>10}   ", store, "0 B")), std::string::npos)
        << store << "\n"
        << o.out;
  }
  EXPECT_NE(o.out.find("  total               0 B\n\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Nothing is past its limit. The guard checks this once a day."),
            std::string::npos);
}

TEST_F(Cleanup, DryRunListsWhatIsPastTheLimitAndRemovesNothing) {
  limitQuarantine();
  const fs::path old = quarantined(5, kMiB, "/p/old.js");
  // Together the copies take 2 MiB against a limit of 1 MB, so the older one alone has to go.
  quarantined(1, kMiB, "/p/new.js");
  const auto o = run({"cleanup", "--dry-run"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(fs::exists(old));
  // Still the full 2.0 MB, since a dry run leaves both copies in place for the measurement.
  EXPECT_NE(quarantineRow(o.out).find("2.0 MB   1 MB, 90 days"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Would remove 1 quarantined copies (1.0 MB)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Dry run: nothing was removed. `quorvalith cleanup` frees 1.0 MB."),
            std::string::npos);
  EXPECT_NE(o.out.find("Limits are settings: journal_keep_mb, journal_keep_days, "
                       "quarantine_keep_days, quarantine_keep_mb, clone_keep_days, clone_keep_mb "
                       "(0 = no limit)."),
            std::string::npos);
  EXPECT_EQ(o.out.find("Nothing is past its limit"), std::string::npos);
}

TEST_F(Cleanup, RealRunRemovesWhatIsPastTheLimitAndShowsTheSmallerUse) {
  limitQuarantine();
  const fs::path old = quarantined(5, kMiB, "/p/old.js");
  const fs::path kept = quarantined(1, kMiB, "/p/new.js");
  const auto o = run({"cleanup"});
  EXPECT_EQ(o.code, 0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_NE(o.out.find("Removed 1 quarantined copies (1.0 MB)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("1.0 MB freed."), std::string::npos);
  // About one mebibyte is left, the index included.
  EXPECT_NE(quarantineRow(o.out).find("1.0 MB   1 MB, 90 days"), std::string::npos) << o.out;
  // Within its limit now: a second run finds nothing.
  EXPECT_NE(run({"cleanup"}).out.find("Nothing is past its limit."), std::string::npos);
}

TEST_F(Cleanup, BadOptionIsAUsageError) {
  const auto o = run({"cleanup", "--bogus"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("Usage: quorvalith cleanup [--dry-run]"), std::string::npos) << o.err;
}

TEST_F(Cleanup, DiskSummaryNamesOnlyStoresAboveOneMebibyte) {
  auto ctx = qv::cli::MustCtx();
  ASSERT_TRUE(ctx);
  const std::string tail = ". Limits and cleanup: quorvalith cleanup";
  sized(data() / "journal.jsonl", 1024);
  // 1,024 + 1,047,551 = 1,048,575 bytes, one short of a mebibyte. The size shows as 1023 KB, cut
  // and not rounded up, and neither store is large enough to be named.
  sized(data() / "quarantine" / "x" / "y", kMiB - 1024 - 1);
  EXPECT_EQ(qv::cli::diskSummary(*ctx), "1023 KB" + tail);

  // Overwrites the same two files: 3 MiB and 2.5 MiB make 5.5 MB, and both are now above the
  // threshold.
  sized(data() / "journal.jsonl", 3 * kMiB);
  sized(data() / "quarantine" / "x" / "y", 2 * kMiB + kMiB / 2);
  EXPECT_EQ(qv::cli::diskSummary(*ctx), "5.5 MB (journal 3.0 MB, quarantine 2.5 MB)" + tail);
}

}  // namespace
