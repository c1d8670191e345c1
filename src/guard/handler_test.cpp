/*
 * Tests what the guard does with findings once a scan has produced them. The pure rules
 * (suppression, action texts, failed responses, retry waits) are checked from tables of cases,
 * without a guard. The Handle tests run a whole guard on a test clock with the responder replaced
 * by a lambda, then read the log, the seen-memory, the retry list, the events and the notice
 * count. The DialogWorker tests run the real worker thread, so they either join it or poll until
 * its effect shows.
 */
#include "guard/handler.h"

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using findings::Finding;
using findings::Severity;
using testutil::Fixture;

Finding High(const std::string& path, const std::string& action = "") {
  return {.Severity = Severity::High,
          .Category = "malicious_code",
          .Title = "Loader",
          .Path = path,
          .Action = action};
}

// Each case starts from a memory holding at most this one finding, so the three results follow
// from its age, context and action text alone. Quiet needs a quick pass: the entry 7200 s old in a
// full sweep is neither notified nor quiet. At 21601 s the finding is past the 21600 s of
// kRenotifyAfter and is notified again. A changed system is notified even 1 s after the last time.
TEST(Suppress, DecisionsFollowTheSeenMemory) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::string name;
    std::string context;
    std::string action;
    double lastSeen;  // 0: never
    bool notified;
    bool quiet;
    bool rewritten;
  };
  for (const auto& c : std::vector<Case>{
           {"new", "guard-quick", "", 0, true, false, true},
           {"repeat in a quick pass", "guard-quick", "", now - 15.0, false, true, false},
           {"repeat in a full sweep", "guard-full", "", now - 7200.0, false, false, false},
           {"after six hours", "guard-full", "", now - 21601.0, true, false, true},
           {"changed something", "guard-quick", "quarantined to /q/x", now - 1.0, true, false,
            true},
           {"killed", "realtime", "killed pid 4", now - 1.0, true, false, true},
           {"dry run", "guard-quick", "would have: quarantined to /q/x", now - 1.0, false, true,
            false},
           {"kept within the hour", "guard-quick", "kept (user decision)", now - 60.0, false, true,
            false},
           {"kept within the hour, full", "guard-full", "kept (user decision)", now - 60.0, false,
            false, false},
           {"kept after an hour", "guard-quick", "kept (user decision)", now - 3601.0, false, false,
            true},
       }) {
    // The key comes from the finding itself, so the memory entry matches only while the key does
    // not depend on anything changed after this line.
    Finding f = High("/src/a.js", c.action);
    std::map<std::string, double> seen;
    // A lastSeen of 0 leaves the map empty, which is what a finding never seen before looks like;
    // storing 0 would test a very old entry instead.
    if (c.lastSeen > 0) seen[f.Key()] = c.lastSeen;
    std::vector<bool> quiet;
    std::vector<size_t> notified;
    bool rewritten = suppress(seen, {f}, c.context, now, quiet, notified);
    EXPECT_EQ(!notified.empty(), c.notified) << c.name;
    EXPECT_EQ(quiet[0], c.quiet) << c.name;
    EXPECT_EQ(rewritten, c.rewritten) << c.name;
  }
}

// Pruning has to run even with an empty list, and on its own it makes the result true so that the
// shorter memory gets written. The entry at 1000 is far more than 604800 s old and goes; the one
// 10 s old stays.
TEST(Suppress, OldEntriesAreDroppedEvenForOtherFindings) {
  std::map<std::string, double> seen{{"old", 1000.0}, {"recent", 1'800'000'000.0 - 10}};
  std::vector<bool> quiet;
  std::vector<size_t> notified;
  EXPECT_TRUE(suppress(seen, {}, "guard-full", 1'800'000'000, quiet, notified));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.count("recent"));
}

// The dry-run prefix outweighs the words after it: "killed pid 12" counts as a change, "would
// have: killed pid 12" does not.
TEST(ChangedSomething, ActionTexts) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"killed pid 12", true},
           {"removed cron line", true},
           {"deleted", true},
           {"cleaned; quarantined to /q/1", true},
           {"would have: killed pid 12", false},
           {"kept (user decision)", false},
           {"", false},
       }) {
    EXPECT_EQ(changedSomething(text), want) << text;
  }
}

struct Responder {
  int calls = 0;
  bool kill = false;
  bool autoAct = false;
  bool hadAsk = false;
  std::string askAnswer;
  std::vector<Finding> out;  // what the protector acted on
};

// The lambda holds r by reference, so r must be alive whenever the guard responds. It hands back
// r.out and leaves the list untouched, so a test chooses what counts as acted on; by default that
// is nothing.
void UseFake(Fixture& fx, Responder& r) {
  fx.g->respond = [&r](std::vector<Finding>& list, bool kill, bool autoAct,
                       const protect::DecideFn& ask) {
    r.calls++;
    r.kill = kill;
    r.autoAct = autoAct;
    r.hadAsk = static_cast<bool>(ask);
    // The question is put for the first finding only. An empty askAnswer therefore means that no
    // ask function came along or the list was empty.
    if (ask && !list.empty()) r.askAnswer = ask(list[0], "quarantine");
    return r.out;
  };
  // The statistics use the fixture's clock and home, so day counts follow the simulated time and
  // nothing is shared between tests.
  fx.g->act =
      std::make_unique<activity>(fx.home() + "/guard/stats.json", [&fx] { return fx.clock.Now(); });
}

TEST(Handle, ActionSettingChoosesTheResponse) {
  struct Case {
    std::string action;
    bool autoAct;
    bool hadAsk;
    std::string answer;
  };
  // "DELETE" shows that the setting is matched without regard to case, and an unknown word acts
  // like "quarantine". For "delete" the response is automatic and the ask function answers by
  // itself, with no person involved.
  for (const auto& c : std::vector<Case>{
           {"quarantine", true, false, ""},
           {"DELETE", true, true, "delete"},
           {"report", false, false, ""},
           {"ask", false, true, "unavailable"},  // auto_clean off, prompt off
           {"something else", true, false, ""},
       }) {
    Fixture fx;
    Responder r;
    UseFake(fx, r);
    fx.g->Cfg.Action = c.action;
    // With these three switches off, the differences between the cases come from Action alone.
    fx.g->Cfg.AutoKill = false;
    fx.g->Cfg.AutoClean = false;
    fx.g->Cfg.Prompt = false;
    fx.g->Handle({High("/src/a.js")}, "guard-full");
    EXPECT_EQ(r.calls, 1) << c.action;
    EXPECT_FALSE(r.kill) << c.action;
    EXPECT_EQ(r.autoAct, c.autoAct) << c.action;
    EXPECT_EQ(r.hadAsk, c.hadAsk) << c.action;
    EXPECT_EQ(r.askAnswer, c.answer) << c.action;
  }
}

TEST(Handle, RepeatsInQuickPassesAreQuietAndSeenSurvivesOnDisk) {
  Fixture fx;
  Responder r;
  UseFake(fx, r);
  fx.g->J.Dir = fx.home();
  Finding f = High("/src/a.js");
  fx.g->Handle({f}, "guard-quick");
  // 15 s is far below the six hours of kRenotifyAfter, so the second pass must find the entry made
  // by the first and stay silent.
  fx.clock.Advance(15s);
  fx.g->Handle({f}, "guard-quick");
  auto log = helpers::ReadText(fx.g->logPath(), 1 << 20);
  size_t lines = 0;
  // Counts the alert lines; starting one character after each hit moves the search past it, or the
  // loop would never end.
  for (size_t at = log.find("[HIGH] Loader /src/a.js"); at != std::string::npos;
       at = log.find("[HIGH] Loader /src/a.js", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(fx.notices->Count(), 1) << "one desktop alert, shown at once with no app";
  auto seenDoc = ParseJson(helpers::ReadText(fx.home() + "/guard/seen.json", 1 << 20));
  ASSERT_TRUE(seenDoc);
  // The stored time is still that of the first pass, 15 s ago. A quiet repeat must not refresh it:
  // otherwise a finding seen in every pass would never reach the six hours and would never be
  // notified again.
  EXPECT_EQ((*seenDoc)[f.Key()], Clock::to_time_t(fx.clock.Now() - 15s));
  EXPECT_EQ(fx.g->act->snapshot().days.back().ThreatsStopped, 1);
}

TEST(Handle, OnlyWarningsRaiseNoBatchAndInfoStaysOutOfIt) {
  Fixture fx;
  Responder r;
  UseFake(fx, r);
  // The subscription comes before Handle so that the queue is already there when events are
  // published.
  auto [q, cancel] = fx.g->Events->Subscribe();
  Finding w{.Severity = Severity::Warning, .Category = "c", .Title = "Odd", .Path = "/w"};
  fx.g->Handle({w}, "guard-full");
  EXPECT_TRUE(testutil::Drain(*q).empty());
  Finding info{.Severity = Severity::Info, .Category = "c", .Title = "Note", .Path = "/i"};
  // Two findings go in and one event comes out: the High one raises the alert, and the Info one
  // adds none of its own.
  fx.g->Handle({High("/h"), info}, "guard-full");
  auto evs = testutil::Drain(*q);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "alert");
  cancel();
}

TEST(Handle, QuarantinedFilesAreQueuedForTheQuestion) {
  Fixture fx;
  Responder r;
  UseFake(fx, r);
  fx.g->Cfg.Action = "quarantine";
  fx.g->Cfg.Prompt = true;
  Finding file = High("/src/a.js", "quarantined to /q/a");
  file.Meta.Quarantine = true;
  // c2 differs from file only in its category, and plain lacks the Meta.Quarantine flag. All three
  // are reported as acted on, yet one question is queued, for file.
  Finding c2 = file;
  c2.Category = "c2_connection";
  Finding plain = High("/src/b.js", "quarantined to /q/b");
  r.out = {file, c2, plain};
  fx.g->Handle({file, c2, plain}, "guard-full");
  auto first = fx.g->nextDialog();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path, "/src/a.js");
  EXPECT_FALSE(fx.g->nextDialog());

  fx.g->DryRun = true;
  // The fake still returns file as acted on here, although the guard is in a dry run.
  fx.g->Handle({file}, "guard-full");
  EXPECT_FALSE(fx.g->nextDialog()) << "no question in a dry run";
}

// A response that fails (the descriptors ran out while the file was copied) leaves the file
// unmarked in the seen-memory and on the retry list; the next quick pass scans it again,
// whatever its time, and quarantines and alerts it.
TEST(Handle, AFailedResponseIsRetriedByTheNextQuickPass) {
  Fixture fx;
  fx.g->J.Dir = fx.home();
  fx.g->Cfg.Action = "quarantine";
  fx.g->Cfg.Prompt = false;
  Finding f = High("/src/app/loader.js");
  f.Severity = Severity::Critical;
  f.Meta.Quarantine = true;
  std::vector<std::string> events;  // what happened, in order
  // Stands for the cause of the failure; setting it to true later lets the same responder succeed.
  bool canAct = false;
  fx.g->respond = [&](std::vector<Finding>& list, bool, bool, const protect::DecideFn&) {
    std::vector<Finding> acted;
    for (auto& x : list) {
      // The outcome travels in the action text of the list itself, while the returned vector holds
      // successes only. A failure is thus an empty result plus a "failed" text.
      x.Action = canAct ? "quarantined to /q/loader.js" : "quarantine failed (copy error)";
      events.push_back(x.Action);
      if (canAct) acted.push_back(x);
    }
    return acted;
  };
  std::vector<std::vector<std::string>> scanned;
  // Replaces the real scan, so the file need not exist, and records which paths each pass asked
  // for.
  fx.g->scanFiles = [&](const std::vector<std::string>& files) {
    scanned.push_back(files);
    return std::vector<Finding>{f};
  };
  fx.g->quickSystem = [] { return std::vector<Finding>{}; };

  fx.g->Handle({f}, "realtime");
  {
    // seen and retry are shared with the guard's threads under mu. The block ends before
    // QuickPass, so the lock is not held while the guard works.
    std::lock_guard lock(fx.g->mu);
    EXPECT_EQ(fx.g->seen.count(f.Key()), 0u) << "not handled yet";
    ASSERT_EQ(fx.g->retry.count(f.Path), 1u);
  }
  EXPECT_EQ(fx.notices->Count(), 1) << "the failure itself is alerted";

  canAct = true;
  // The clock is not advanced: after one failure the wait is zero, so this pass must already pick
  // the file up.
  fx.g->QuickPass();
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0], std::vector<std::string>{f.Path});
  EXPECT_EQ(events, (std::vector<std::string>{"quarantine failed (copy error)",
                                              "quarantined to /q/loader.js"}));
  EXPECT_EQ(fx.notices->Count(), 2) << "the quarantine is alerted";
  {
    std::lock_guard lock(fx.g->mu);
    EXPECT_EQ(fx.g->seen.count(f.Key()), 1u);
    EXPECT_TRUE(fx.g->retry.empty());
  }
  auto journal = helpers::ReadText(fx.home() + "/journal.jsonl", 1 << 20);
  EXPECT_LT(journal.find("quarantine failed (copy error)"),
            journal.find("quarantined to /q/loader.js"));

  fx.g->QuickPass();
  EXPECT_EQ(scanned.size(), 1u) << "nothing left to retry";
}

// A response that keeps failing is tried again ever less often and alerted twice, not at
// every quick pass; a file gone meanwhile leaves the list.
TEST(Handle, ARepeatedFailureBacksOffAndStaysQuiet) {
  Fixture fx;
  fx.g->Cfg.Action = "quarantine";
  Finding f = High("/src/app/loader.js");
  f.Severity = Severity::Critical;
  fx.g->respond = [&](std::vector<Finding>& list, bool, bool, const protect::DecideFn&) {
    for (auto& x : list) x.Action = "quarantine failed: permission denied";
    return std::vector<Finding>{};
  };
  int scans = 0;
  bool present = true;
  fx.g->scanFiles = [&](const std::vector<std::string>&) {
    ++scans;
    // An empty scan result plays the part of a file that has disappeared.
    return present ? std::vector<Finding>{f} : std::vector<Finding>{};
  };
  fx.g->Handle({f}, "realtime");
  fx.g->QuickPass();  // second failure: alerted once more, now marked
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(fx.notices->Count(), 2);
  fx.g->QuickPass();  // not due before 30 s
  EXPECT_EQ(scans, 1);
  // After two failures the wait is 30 s, and a file is due once exactly that much has passed, not
  // only later.
  fx.clock.Advance(30s);
  fx.g->QuickPass();
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(fx.notices->Count(), 2) << "a known failure stays quiet";
  {
    std::lock_guard lock(fx.g->mu);
    ASSERT_EQ(fx.g->retry.count(f.Path), 1u);
    // Three attempts: the realtime one, the immediate retry, and the one after 30 s.
    EXPECT_EQ(fx.g->retry[f.Path].attempts, 3);
  }
  // The third failure doubles 30 s to 60 s. By the ninth, doubling would give 3840 s, so the hour
  // takes over; 40 attempts check that a long run of failures stays at the cap and does not
  // overflow.
  EXPECT_EQ(retryWait(3), 60s);
  EXPECT_EQ(retryWait(40), 3600s);
  present = false;
  fx.clock.Advance(60s);
  fx.g->QuickPass();
  EXPECT_EQ(scans, 3);
  // Declared after fx, so it is released before fx is torn down at the end of the test.
  std::lock_guard lock(fx.g->mu);
  EXPECT_TRUE(fx.g->retry.empty());
}

// A failure counts only if it leaves a file to try again: the finding needs a path, and a failed
// kill does not qualify even when a path is set. Dry-run wording never counts.
TEST(ResponseFailed, OnlyFilesWhoseResponseFailed) {
  struct Case {
    std::string category, path, action;
    bool want;
  } cases[] = {
      {"loader", "/a.js", "quarantine failed (copy error)", true},
      {"loader", "/a.js", "clean failed: entries not found", true},
      {"loader", "/a.js", "response failed: boom", true},
      {"loader", "/a.js", "would have: quarantine failed", false},
      {"loader", "/a.js", "quarantined to /q/a", false},
      {"loader", "", "quarantine failed (copy error)", false},
      {"malicious_process", "/usr/bin/x", "kill PID 4 failed (permission?)", false},
  };
  for (const auto& c : cases) {
    Finding f{
        .Severity = Severity::Critical, .Category = c.category, .Path = c.path, .Action = c.action};
    EXPECT_EQ(responseFailed(f), c.want) << c.action;
  }
}

TEST(DialogWorker, StoppingLeavesQueuedFilesInQuarantine) {
  Fixture fx;
  // Stopping comes first, so the worker meets the queued file when the guard is already ending and
  // must log it instead of asking.
  fx.g->Stop();
  Finding f = High("/src/a.js");
  fx.g->queueDialog(f);
  fx.g->startDialogWorker();
  fx.g->closeDialogs();
  // Joining before the log is read ensures that the worker has written its line.
  fx.g->dialogWorker.join();
  auto log = helpers::ReadText(fx.g->logPath(), 1 << 20);
  EXPECT_NE(log.find("guard stopping; /src/a.js stays in quarantine (quorvalith history to "
                     "review)"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qv::guard

namespace qv::guard {
namespace {

// Uses a real protector and real files, so the answers are checked by their effect on disk and not
// only by the log.
TEST(DialogWorker, CarriesOutTheAnswerAfterAQuarantine) {
  Fixture fx;
  testing::TempDir proj;
  auto set = iocs::Parse(iocs::BuiltinJSON(), "test");
  ASSERT_TRUE(set);
  auto& g = *fx.g;
  g.Prot = protect::New(g.P, *set, fx.home(), nullptr, false);
  // Confirms at once, so Decide can go through without anyone present.
  g.Confirm = [](auto&, auto&, auto&) -> Status { return {}; };
  auto [q, cancel] = g.Events->Subscribe();
  g.startDialogWorker();

  auto answer = [&](const std::string& verdict) {
    std::string id;
    // The worker opens the decision on its own thread, so its ID has to be polled for. A failed
    // ASSERT here leaves only this lambda; the test body goes on.
    ASSERT_TRUE(testutil::Eventually([&] {
      auto open = g.OpenDecisions();
      if (open.empty()) return false;
      id = open.back().ID;
      return true;
    }));
    ASSERT_TRUE(g.Decide(id, verdict));
  };
  auto logHas = [&](const std::string& text) {
    return testutil::Eventually(
        [&] { return helpers::ReadText(g.logPath(), 1 << 20).find(text) != std::string::npos; });
  };

  Finding removed = High(proj.Write("a.js", "bad\n").string());
  // The question is about a file already in quarantine, so the copy must exist before the finding
  // is queued.
  ASSERT_TRUE(g.Prot->Quarantine(removed));
  g.queueDialog(removed);
  answer("delete");
  EXPECT_TRUE(logHas("removed 1 quarantined cop(ies) of " + removed.Path));
  // The log line is awaited first; only then is it certain that the deletion has been carried out.
  EXPECT_FALSE(g.Prot->RestorableEntry(removed.Path));

  Finding kept = High(proj.Write("b.js", "bad\n").string());
  ASSERT_TRUE(g.Prot->Quarantine(kept));
  g.queueDialog(kept);
  answer("keep");
  EXPECT_TRUE(logHas("restored and allowed " + kept.Path));
  // "keep" must bring back the original contents at the original path, not just drop the question.
  EXPECT_EQ(helpers::ReadText(kept.Path, 100), "bad\n");
  cancel();
}

}  // namespace
}  // namespace qv::guard
