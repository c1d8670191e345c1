#include <gtest/gtest.h>

#include <fstream>

#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "localapi/errors.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;

TEST(MarkReviewed, RefusesBadRequestsBeforeTouchingTheFile) {
  Fixture fx;
  std::vector<std::string> many(2001, "k");
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    bool all;
  } cases[] = {
      {"nothing", {}, false},
      {"2001 keys", many, false},
      {"empty key", {"a|b|c", ""}, true},
      {"8193 bytes", {std::string(8193, 'x')}, false},
  };
  for (const auto& c : cases) {
    auto r = fx.g->MarkReviewed(c.keys, c.all);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code(), &localapi::ErrInvalid) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(fx.g->reviewStore().Path()));
  many.resize(2000);
  EXPECT_EQ(fx.g->MarkReviewed(many, false).value_or(-1), 2000);
  EXPECT_EQ(fx.g->MarkReviewed({std::string(8192, 'x')}, false).value_or(-1), 1);
}

TEST(MarkReviewed, AllWithNothingOpenDoesNothing) {
  Fixture fx;
  fx.g->J.Dir = fx.home();
  auto [q, cancel] = fx.g->Events->Subscribe();
  EXPECT_EQ(fx.g->MarkReviewed({}, true).value_or(-1), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.g->reviewStore().Path()));
  EXPECT_FALSE(std::filesystem::exists(fx.home() + "/journal.jsonl"));
  EXPECT_TRUE(testutil::Drain(*q).empty());
  EXPECT_NE(testing::ReadFile(fx.g->logPath()).find("reviewed: 0 marked (all=true) via local API"),
            std::string::npos);
  cancel();
}

TEST(MarkReviewed, AllMarksOpenAlertsJournalsAndAnnounces) {
  Fixture fx;
  fx.g->J.Dir = fx.home();
  notify::Alert a;
  a.TS = "2026-12-05T10:00:00";
  a.Finding.Severity = findings::Severity::High;
  a.Finding.Category = "loader";
  a.Finding.Title = "Bad";
  a.Finding.Path = "/p/a.js";
  std::ofstream(fx.g->Notifier.AlertsPath()) << DumpJson(notify::ToJson(a)) << "\n";
  auto [q, cancel] = fx.g->Events->Subscribe();
  EXPECT_EQ(fx.g->MarkReviewed({"x|y|z"}, true).value_or(-1), 2);
  auto marks = fx.g->reviewStore().Load();
  EXPECT_TRUE(marks.At.count("x|y|z"));
  EXPECT_TRUE(marks.At.count("loader|Bad|/p/a.js"));
  EXPECT_EQ(testutil::Types(testutil::Drain(*q)),
            (std::vector<std::string>{"status", "activity.updated"}));
  auto journal = testing::ReadFile(fx.home() + "/journal.jsonl");
  EXPECT_NE(journal.find(R"("ctx":"app","kind":"decision","category":"loader","title":"Bad")"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(fx.g->logPath()).find("reviewed: 2 marked (all=true) via local API"),
            std::string::npos);
  // Nothing is open any more.
  EXPECT_TRUE(reviewed::OpenItems(fx.home(), fx.g->Notifier.AlertsPath(), marks).empty());
  cancel();
}

// Decisions, acknowledgements and marks from many tasks at once; run under the sanitizers.
TEST(Concurrency, DecisionsAcksAndMarksTogether) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      findings::Finding f;
      f.Path = "/p";
      for (int n = 0; n < 5; n++) {
        if (fx.g->askWith(f, "q", {}, nullptr, {}) == "delete") delivered++;
      }
    });
  }
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&] {
      while (!done) {
        for (const auto& d : fx.g->OpenDecisions()) {
          (void)fx.g->SeenDecision(d.ID);
          (void)fx.g->Decide(d.ID, "delete");
        }
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; n++) {
        auto [id, sig] = fx.g->newBatch();
        if (n % 2 == 0) {
          fx.g->showUnlessAcked(id, sig, [] {});
          (void)fx.g->AckAlerts(id);
        } else {
          fx.g->dropBatch(id);
        }
        (void)fx.g->MarkReviewed({fmt::format("c|t|{}-{}", i, n)}, false);
      }
    });
  }
  std::thread drainer([&] {
    localapi::Event e;
    while (!done) (void)q->Next(&e, std::chrono::steady_clock::now() + 5ms);
  });
  for (int i = 0; i < 4; i++) threads[i].join();
  done = true;
  for (size_t i = 4; i < threads.size(); i++) threads[i].join();
  drainer.join();
  EXPECT_EQ(delivered, 20);
  EXPECT_TRUE(fx.g->OpenDecisions().empty());
  EXPECT_EQ(fx.g->reviewStore().Load().At.size(), 100u);
  cancel();
}

}  // namespace
}  // namespace qv::guard
