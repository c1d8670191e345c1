/*
 * Tests how the guard asks about a finding and how it confirms an answer, with the app, the native
 * dialog and the clock under test control. Most tests start askWith on a second thread, wait with
 * OpenID until the question is registered, then answer it, move the clock or unsubscribe, and read
 * the verdict from the future. A subscription to Events stands for a connected app; cancelling it
 * means that the app has left. The timings in play are a timeout of 180 seconds, a grace time of 5
 * and a quiet time of 10.
 */
#include <gtest/gtest.h>

#include <future>

#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "localapi/errors.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Fixture;

// Its path and title come back in the confirmation texts, so kKeep and the expected strings below
// must change with it.
findings::Finding Threat() {
  findings::Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = "loader";
  f.Title = "Injected loader";
  f.Path = "/p/index.js";
  return f;
}

// The same texts that askBeforeActing builds for Threat().
const confirmText kKeep{"QuorValith: keep this file?", "/p/index.js\n\nInjected loader", "Keep"};

// A local dialog that records the limit it was given and answers as told.
struct LocalDialog {
  // Atomic because the dialog runs on the asker's thread while the test reads from its own. A
  // limit of -1 means that it was never asked.
  std::atomic<int> calls{0};
  std::atomic<int64_t> limit{-1};
  prompt::Verdict answer = "keep";
  // The returned function points back to this object, which must therefore outlive the question.
  LocalQuestion Fn() {
    return [this](std::chrono::seconds l) {
      calls++;
      limit = l.count();
      return answer;
    };
  }
};

// The future comes from std::async, so its destructor waits for the asker. A test that leaves its
// question open would hang here until the question ends.
struct Asked {
  std::future<prompt::Verdict> verdict;
};

// A null local gives an empty LocalQuestion, so a fallback then ends in "timeout". The guard and
// the dialog are used by reference and must outlive the returned future.
Asked AskAsync(Guard& g, LocalDialog* local) {
  return {std::async(std::launch::async, [&g, local] {
    return g.askWith(Threat(), "Delete it?", {}, local ? local->Fn() : LocalQuestion{}, kKeep);
  })};
}

// Waits until a question is registered and returns the id of the newest. If an older one is
// already open it can return that one at once, so it suits the first question of a test.
std::string OpenID(Guard& g) {
  std::string id;
  EXPECT_TRUE(Eventually([&] {
    auto open = g.OpenDecisions();
    if (open.empty()) return false;
    id = open.back().ID;
    return true;
  }));
  return id;
}

TEST(Decisions, NoAppAsksLocallyForTheWholeTimeout) {
  Fixture fx;
  LocalDialog local;
  EXPECT_EQ(fx.g->askWith(Threat(), "q", {}, local.Fn(), kKeep), "keep");
  // The whole default timeout of 180 seconds, since no time was spent on waiting for an app.
  EXPECT_EQ(local.limit, 180);
  EXPECT_TRUE(fx.g->OpenDecisions().empty());
  // Without a local question there is nobody to ask.
  EXPECT_EQ(fx.g->askWith(Threat(), "q", {}, nullptr, kKeep), "timeout");
}

TEST(Decisions, UnseenQuestionFallsBackAfterGrace) {
  Fixture fx;
  // Subscribing is what makes askWith send the question to the app instead of asking locally.
  auto [q, cancel] = fx.g->Events->Subscribe();
  LocalDialog local;
  auto asked = AskAsync(*fx.g, &local);
  std::string id = OpenID(*fx.g);
  auto open = fx.g->OpenDecisions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Severity, "CRITICAL");
  EXPECT_EQ(open[0].Options, (std::vector<std::string>{"delete", "keep"}));
  // One second short of the grace time, so the asker must still be waiting. The 50ms below are
  // real time, not the fake clock's.
  fx.clock.Advance(4s);
  EXPECT_EQ(asked.verdict.wait_for(50ms), std::future_status::timeout);
  fx.clock.Advance(1s);
  EXPECT_EQ(asked.verdict.get(), "keep");
  // The native dialog gets what is left of the timeout: 180 - 5 = 175.
  EXPECT_EQ(local.limit, 175);
  auto evs = testutil::Drain(*q);
  ASSERT_EQ(testutil::Types(evs), (std::vector<std::string>{"decision.needed", "decision.closed"}));
  EXPECT_EQ((*evs[1].Data)["id"], id);
  // The closing event identifies the question by its id and carries no options.
  EXPECT_TRUE((*evs[1].Data)["options"].empty());
  // The error is compared by the address of its sentinel, so the kind of failure is checked and
  // not its text.
  EXPECT_EQ(fx.g->Decide(id, "delete").error().Code(), &ErrNotFound);
  cancel();
}

TEST(Decisions, SeenQuestionFallsBackWhenTheAppLeaves) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  LocalDialog local;
  local.answer = "delete";
  auto asked = AskAsync(*fx.g, &local);
  std::string id = OpenID(*fx.g);
  ASSERT_TRUE(fx.g->SeenDecision(id));
  // Far beyond the grace time. Without SeenDecision the native question would have come up at 5
  // seconds.
  fx.clock.Advance(30s);
  EXPECT_EQ(asked.verdict.wait_for(50ms), std::future_status::timeout);  // seen: keeps waiting
  cancel();
  EXPECT_EQ(asked.verdict.get(), "delete");
  // The app left 30 seconds into the question: 180 - 30 = 150.
  EXPECT_EQ(local.limit, 150);
}

TEST(Decisions, DeleteFromTheAppNeedsNoConfirmation) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  int confirms = 0;
  fx.g->Confirm = [&](auto&, auto&, auto&) -> Status {
    confirms++;
    return {};
  };
  auto asked = AskAsync(*fx.g, nullptr);
  std::string id = OpenID(*fx.g);
  // An answer that was not among the options is refused but does not use up the question, so the
  // next call can still answer it.
  EXPECT_EQ(fx.g->Decide(id, "remove").error().Code(), &localapi::ErrInvalid);
  ASSERT_TRUE(fx.g->Decide(id, "delete"));
  EXPECT_EQ(asked.verdict.get(), "delete");
  EXPECT_EQ(confirms, 0);
  // An answered question is gone for both calls, as if its id had never existed.
  EXPECT_EQ(fx.g->Decide(id, "delete").error().Code(), &ErrNotFound);
  EXPECT_EQ(fx.g->SeenDecision(id).error().Code(), &ErrNotFound);
  cancel();
}

TEST(Decisions, KeepIsConfirmedAndADeclineKeepsTheQuestionOpen) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  std::vector<std::string> asked;
  // Read through a reference by the Confirm below, so changing it later changes what the user
  // answers.
  Status reply = Fail(localapi::ErrDeclined);
  fx.g->Confirm = [&](const std::string& t, const std::string& m, const std::string& ok) {
    asked = {t, m, ok};
    return reply;
  };
  auto a = AskAsync(*fx.g, nullptr);
  std::string id = OpenID(*fx.g);
  EXPECT_EQ(fx.g->Decide(id, "keep").error().Code(), &localapi::ErrDeclined);
  EXPECT_EQ(asked, (std::vector<std::string>{kKeep.title, kKeep.message, kKeep.ok}));
  // The decline was returned to the app, while the asker goes on waiting for another answer.
  EXPECT_EQ(fx.g->OpenDecisions().size(), 1u);
  // Nine of the ten quiet seconds. The clock also passes the 5 second grace time here, but the
  // first Decide marked the question as seen, so no fallback starts.
  fx.clock.Advance(9s);
  EXPECT_EQ(fx.g->Decide(id, "keep").error().Code(), &localapi::ErrBusy);
  fx.clock.Advance(1s);
  reply = {};
  ASSERT_TRUE(fx.g->Decide(id, "keep"));
  EXPECT_EQ(a.verdict.get(), "keep");
  cancel();
}

TEST(Decisions, DeleteStillAcceptedDuringQuietTime) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  fx.g->Confirm = [](auto&, auto&, auto&) -> Status { return Fail(localapi::ErrDeclined); };
  auto a = AskAsync(*fx.g, nullptr);
  std::string id = OpenID(*fx.g);
  EXPECT_FALSE(fx.g->Decide(id, "keep"));
  EXPECT_EQ(fx.g->Decide(id, "keep").error().Code(), &localapi::ErrBusy);
  // The quiet time belongs to confirm, which a delete does not pass through.
  ASSERT_TRUE(fx.g->Decide(id, "delete"));
  EXPECT_EQ(a.verdict.get(), "delete");
  cancel();
}

TEST(Decisions, DeadlinePassingDuringTheConfirmationIsNotFound) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  fx.g->Confirm = [&](auto&, auto&, auto&) -> Status {
    // The deadline of 180 seconds passes while the dialog is open. Decide checks it again after
    // the confirmation, so the agreed keep comes too late.
    fx.clock.Advance(200s);
    return {};
  };
  auto a = AskAsync(*fx.g, nullptr);
  std::string id = OpenID(*fx.g);
  ASSERT_TRUE(fx.g->SeenDecision(id));
  EXPECT_EQ(fx.g->Decide(id, "keep").error().Code(), &ErrNotFound);
  EXPECT_EQ(a.verdict.get(), "timeout");
  cancel();
}

TEST(Decisions, AnAnswerRacingTheDeadlineIsKept) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  auto a = AskAsync(*fx.g, nullptr);
  std::string id = OpenID(*fx.g);
  // Without this the asker could give up at the end of the grace time instead of at the deadline
  // that this test is about.
  ASSERT_TRUE(fx.g->SeenDecision(id));
  // The asker's next look at the clock finds the deadline passed, and the app's answer
  // lands in that same instant.
  std::atomic<bool> fired{false};
  TimePoint base = fx.clock.Now();
  // The function replaces one reading of the clock. Decide reads the clock inside it and gets the
  // normal time, still before the deadline, so the answer is accepted; the asker then gets 181
  // seconds, past the 180, and finds that answer while closing.
  fx.clock.Once([&] {
    fired = true;
    EXPECT_TRUE(fx.g->Decide(id, "delete"));
    return base + 181s;
  });
  EXPECT_EQ(a.verdict.get(), "delete");
  EXPECT_TRUE(fired);
  cancel();
}

// A stopping guard takes back its open question: the asker gets "timeout" at once, the
// native question that stands in for the app is never asked, and an answer from the app
// after the stop is not taken. The native question on screen is closed through the stop's
// descriptor.
TEST(Decisions, StoppingClosesTheQuestionAndDropsLateAnswers) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  LocalDialog local;
  auto a = AskAsync(*fx.g, &local);
  std::string id = OpenID(*fx.g);
  ASSERT_TRUE(fx.g->SeenDecision(id));
  fx.g->Stop();
  // A limit in real time, so that an asker which misses the stop fails the test instead of
  // blocking it in get().
  ASSERT_EQ(a.verdict.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.verdict.get(), "timeout");
  EXPECT_EQ(local.calls.load(), 0);
  EXPECT_EQ(fx.g->Decide(id, "delete").error().Code(), &ErrNotFound);
  // A question asked after the stop ends at once, without reaching the app or the local dialog.
  EXPECT_EQ(fx.g->askWith(Threat(), "Delete it?", {}, local.Fn(), kKeep), "timeout");
  EXPECT_EQ(local.calls.load(), 0);
  cancel();

  // A second guard, neither stopped nor subscribed to, so its question goes straight to the local
  // function.
  Fixture alone;
  // Starts at a value that is no descriptor, so the checks below fail if the question is not
  // asked.
  int closeFd = -2;
  alone.g->Cfg.PromptTimeout = 60;
  auto asked = std::async(std::launch::async, [&] {
    return alone.g->askWith(
        Threat(), "Delete it?", {},
        [&](std::chrono::seconds) {
          // Read while the question is open, since askWith sets the descriptor for just that time.
          closeFd = prompt::CloseOn::Current();
          return prompt::Verdict("keep");
        },
        kKeep);
  });
  EXPECT_EQ(asked.get(), "keep");
  EXPECT_EQ(closeFd, alone.g->stopDescriptor());
  EXPECT_GE(closeFd, 0);
}

TEST(Decisions, ZeroTimeoutClosesAtOnce) {
  Fixture fx;
  fx.g->Cfg.PromptTimeout = 0;
  LocalDialog local;
  // With no app and no time, the question ends without an event.
  EXPECT_EQ(fx.g->askWith(Threat(), "q", {}, local.Fn(), kKeep), "timeout");
  EXPECT_EQ(local.calls, 0);
  auto [q, cancel] = fx.g->Events->Subscribe();
  // With an app the question is published, but its deadline equals its opening time, so the first
  // pass of the loop closes it again.
  EXPECT_EQ(fx.g->askWith(Threat(), "q", {}, local.Fn(), kKeep), "timeout");
  EXPECT_EQ(local.calls, 0);
  EXPECT_EQ(testutil::Types(testutil::Drain(*q)),
            (std::vector<std::string>{"decision.needed", "decision.closed"}));
  cancel();
}

TEST(Decisions, OpenDecisionsOldestFirstWithoutExpired) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  auto first = AskAsync(*fx.g, nullptr);
  std::string id1 = OpenID(*fx.g);
  // Keeps the first question open for the 100 seconds that follow, far beyond the grace time.
  ASSERT_TRUE(fx.g->SeenDecision(id1));
  fx.clock.Advance(100s);
  auto second = AskAsync(*fx.g, nullptr);
  // OpenID could return the first question here, so the test waits for the count to reach two.
  ASSERT_TRUE(Eventually([&] { return fx.g->OpenDecisions().size() == 2; }));
  auto open = fx.g->OpenDecisions();
  EXPECT_EQ(open[0].ID, id1);
  std::string id2 = open[1].ID;
  ASSERT_TRUE(fx.g->SeenDecision(id2));
  // The first question is now 200 seconds old and past its 180; the second is 100 seconds old and
  // still open.
  fx.clock.Advance(100s);
  open = fx.g->OpenDecisions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, id2);
  EXPECT_EQ(fx.g->Decide(id1, "delete").error().Code(), &ErrNotFound);
  EXPECT_EQ(first.verdict.get(), "timeout");
  ASSERT_TRUE(fx.g->Decide(id2, "delete"));
  EXPECT_EQ(second.verdict.get(), "delete");
  cancel();
}

TEST(Decisions, HandlerQuestionsUseTheirDialogsAndKeepTexts) {
  Fixture fx;
  auto saved = prompt::QuestionDialog;
  std::vector<std::string> native;
  // Replaces the native dialog for the whole process, so the saved function has to be put back. It
  // records both button labels and the limit.
  prompt::QuestionDialog = [&](const std::string&, const std::string&, const std::string& ok,
                               const std::string& cancel, std::chrono::seconds l) {
    native = {ok, cancel, std::to_string(l.count())};
    return std::string("keep");
  };
  // No app is subscribed yet, so both questions reach the native dialog with the full 180 seconds.
  EXPECT_EQ(fx.g->askBeforeActing(Threat(), "Delete"), "keep");
  EXPECT_EQ(native, (std::vector<std::string>{"Delete", "Keep", "180"}));
  EXPECT_EQ(fx.g->askQuarantined(Threat()), "keep");
  EXPECT_EQ(native, (std::vector<std::string>{"Remove", "Restore & allow", "180"}));
  prompt::QuestionDialog = saved;

  // From here the question goes to the app, and its keep answer must show the confirmation texts
  // of askQuarantined.
  auto [q, cancel] = fx.g->Events->Subscribe();
  std::vector<std::string> keep;
  fx.g->Confirm = [&](const std::string& t, const std::string& m, const std::string& ok) {
    keep = {t, m, ok};
    return Status{};
  };
  auto a = std::async(std::launch::async, [&] { return fx.g->askQuarantined(Threat()); });
  std::string id = OpenID(*fx.g);
  ASSERT_TRUE(fx.g->Decide(id, "keep"));
  EXPECT_EQ(a.get(), "keep");
  EXPECT_EQ(keep, (std::vector<std::string>{
                      "QuorValith: restore and allow this file?",
                      "/p/index.js\n\nInjected loader\n\nIt will be put back and not flagged "
                      "again for 30 days.",
                      "Restore and allow"}));
  cancel();
}

// Two ids are compared to see that they differ, then each is checked for its length and digits.
TEST(Decisions, IDsAre32LowerHexDigits) {
  std::string a = newDecisionID(), b = newDecisionID();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(Confirmations, OneAtATimeAndQuietOnlyAfterADecline) {
  Fixture fx;
  // The plain fixture sets no Confirm, which counts as having no display.
  EXPECT_EQ(fx.g->confirm("t", "m", "OK").error().Code(), &localapi::ErrNoDisplay);

  std::promise<void> entered, release;
  // Holds the first dialog open until release is set, so that the second request surely meets it.
  auto releaseF = release.get_future().share();
  fx.g->Confirm = [&](auto&, auto&, auto&) -> Status {
    // A promise can be set once, so this Confirm must not run a second time; the loop below
    // installs another before it asks again.
    entered.set_value();
    releaseF.wait();
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return fx.g->confirm("t", "m", "OK"); });
  entered.get_future().wait();
  EXPECT_EQ(fx.g->confirm("t", "m", "OK").error().Code(), &localapi::ErrBusy);
  release.set_value();
  EXPECT_TRUE(first.get());

  // What the dialog does, whether it throws, and whether a quiet time must follow. A decline
  // wrapped in another error counts as a decline; success, a missing display and an exception
  // start no quiet time.
  struct Case {
    std::function<Status()> reply;
    bool throws;
    bool quiet;
  } cases[] = {
      {[] { return Status{}; }, false, false},
      {[] { return Status(Fail(localapi::ErrNoDisplay)); }, false, false},
      {[] { return Status(Fail(Wrap("dialog", Error(localapi::ErrDeclined)))); }, false, true},
      {[]() -> Status { throw std::runtime_error("boom"); }, true, false},
  };
  for (auto& c : cases) {
    fx.g->Confirm = [&](auto&, auto&, auto&) { return c.reply(); };
    if (c.throws) {
      EXPECT_THROW((void)fx.g->confirm("t", "m", "OK"), std::runtime_error);
    } else {
      (void)fx.g->confirm("t", "m", "OK");
    }
    // This dialog would agree, so a failure of the next request can only come from the quiet time.
    fx.g->Confirm = [](auto&, auto&, auto&) -> Status { return {}; };
    auto next = fx.g->confirm("t", "m", "OK");
    EXPECT_EQ(!next, c.quiet);
    if (c.quiet) {
      EXPECT_EQ(next.error().Code(), &localapi::ErrBusy);
      // Ends the quiet time, which would otherwise make the next case fail as busy.
      fx.clock.Advance(10s);
      EXPECT_TRUE(fx.g->confirm("t", "m", "OK"));
    }
  }
}

TEST(Confirmations, NativeDialogAnswers) {
  auto saved = prompt::QuestionDialog;
  struct Case {
    std::string answer;
    // The expected error, or null where the confirmation must succeed.
    const Sentinel* want;
  } cases[] = {
      {"delete", nullptr},
      {"unavailable", &localapi::ErrNoDisplay},
      {"keep", &localapi::ErrDeclined},
      {"timeout", &localapi::ErrDeclined},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    int64_t limit = 0;
    prompt::QuestionDialog = [&](const std::string& t, const std::string& m, const std::string& ok,
                                 const std::string& cancel, std::chrono::seconds l) {
      got = {t, m, ok, cancel};
      limit = l.count();
      return c.answer;
    };
    auto st = osConfirm("T", "M", "Restore");
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.answer;
    } else {
      ASSERT_FALSE(st) << c.answer;
      EXPECT_EQ(st.error().Code(), c.want) << c.answer;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"T", "M", "Restore", "Cancel"}));
    // Confirmations have a limit of their own, 60 seconds, apart from the 180 for a question.
    EXPECT_EQ(limit, 60);
  }
  prompt::QuestionDialog = saved;
}

}  // namespace
}  // namespace qv::guard
