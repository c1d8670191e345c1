#include <gtest/gtest.h>
#include <sys/stat.h>

#include "atomicfile/atomicfile.h"
#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "localapi/errors.h"
#include "testing/temp_home.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Fixture;

TimePoint UTC(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(::timegm(&tm));
}

// The built-in indicator set under another version text.
iocs::IOCsPtr WithVersion(const std::string& v) {
  auto doc = ParseJson(iocs::BuiltinJSON());
  EXPECT_TRUE(doc);
  (*doc)["version"] = v;
  auto set = iocs::Parse(DumpJson(*doc), "test");
  EXPECT_TRUE(set) << (set ? "" : set.error().Text());
  return set ? *set : nullptr;
}

TEST(Batches, AcknowledgedInTimeShowsNothing) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  auto [id, sig] = fx.g->newBatch();
  fx.g->showUnlessAcked(id, sig, [&] { fx.g->Notifier.Desktop("alert", "body"); });
  fx.clock.Advance(4s);
  ASSERT_TRUE(fx.g->AckAlerts(id));
  fx.clock.Advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.notices->Count(), 0);
  EXPECT_EQ(fx.g->AckAlerts(id).error().Code(), &ErrNotFound);
  cancel();
}

TEST(Batches, UnacknowledgedIsShownAfterFiveSeconds) {
  Fixture fx;
  auto [id, sig] = fx.g->newBatch();
  fx.g->showUnlessAcked(id, sig, [&] { fx.g->Notifier.Desktop("alert", "body"); });
  fx.clock.Advance(4s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fx.notices->Count(), 0);
  fx.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return fx.notices->Count() == 1; }));
  EXPECT_EQ(fx.g->AckAlerts(id).error().Code(), &ErrNotFound);
  EXPECT_EQ(fx.g->AckAlerts("unknown").error().Code(), &ErrNotFound);
}

TEST(Batches, StoppingShowsNothing) {
  Fixture fx;
  auto [id, sig] = fx.g->newBatch();
  fx.g->showUnlessAcked(id, sig, [&] { fx.g->Notifier.Desktop("alert", "body"); });
  fx.g->Stop();
  fx.clock.Advance(6s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.notices->Count(), 0);
  EXPECT_EQ(fx.g->AckAlerts(id).error().Code(), &ErrNotFound);
}

TEST(Batches, AFailingShowIsContained) {
  Fixture fx;
  auto [id, sig] = fx.g->newBatch();
  fx.g->showUnlessAcked(id, sig, [] { throw std::runtime_error("no bus"); });
  fx.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    return testing::ReadFile(fx.g->logPath()).find("desktop alert error: no bus") !=
           std::string::npos;
  }));
}

struct NoteCase {
  std::string name;
  bool app;
  bool desktop;
  std::string mode;
  bool sweeps;
  bool good;
  bool wantBatch;     // the app's note carries a batch id
  int desktopAtOnce;  // notices shown without waiting
  int desktopLater;   // notices after five unacknowledged seconds
};

TEST(Notes, DesktopAndAppRules) {
  NoteCase cases[] = {
      {"bad news, app", true, true, "", true, false, true, 0, 1},
      {"bad news, no app", false, true, "", true, false, false, 1, 1},
      {"good news, problems mode", true, true, "problems", true, true, false, 0, 0},
      {"good news, all mode, sweeps off", true, true, "all", false, true, true, 0, 1},
      {"good news, default mode, sweeps off", true, true, "", false, true, false, 0, 0},
      {"desktop off", true, false, "all", true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.g->Cfg.NotifyDesktop = c.desktop;
    fx.g->Cfg.NotifyMode = c.mode;
    fx.g->Cfg.NotifySweeps = c.sweeps;
    std::shared_ptr<localapi::Queue> q;
    std::function<void()> cancel = [] {};
    if (c.app) std::tie(q, cancel) = fx.g->Events->Subscribe();
    fx.g->note("QuorValith: full scan finished", "done", c.good);
    EXPECT_EQ(fx.notices->Count(), c.desktopAtOnce) << c.name;
    if (c.app) {
      auto evs = testutil::Drain(*q);
      ASSERT_EQ(evs.size(), 1u) << c.name;
      EXPECT_EQ(evs[0].Type, "note");
      EXPECT_EQ((*evs[0].Data)["good"], c.good) << c.name;
      EXPECT_EQ(evs[0].Data->contains("batch"), c.wantBatch) << c.name;
    }
    fx.clock.Advance(5s);
    if (c.desktopLater > c.desktopAtOnce) {
      EXPECT_TRUE(Eventually([&] { return fx.notices->Count() == c.desktopLater; })) << c.name;
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(fx.notices->Count(), c.desktopLater) << c.name;
    }
    cancel();
  }
}

TEST(Notes, NotifyAlwaysShowsAtOnceUnlessDesktopOff) {
  for (bool desktop : {true, false}) {
    Fixture fx;
    fx.g->Cfg.NotifyDesktop = desktop;
    auto [q, cancel] = fx.g->Events->Subscribe();
    fx.g->notifyAlways("QuorValith: protection paused", "for 1 hour");
    EXPECT_EQ(fx.notices->Count(), desktop ? 1 : 0);
    auto evs = testutil::Drain(*q);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_FALSE(evs[0].Data->contains("batch"));
    EXPECT_EQ((*evs[0].Data)["good"], false);
    cancel();
  }
}

TEST(Attention, IndicatorDates) {
  struct Case {
    std::string version;
    bool has;
    TimePoint want;
  } cases[] = {
      {"2026.12.05.1", true, UTC(2026, 12, 5)},
      {"2026.12.05", true, UTC(2026, 12, 5)},
      {"2026.12.5", false, {}},
      {"2026-12-05.1", false, {}},
      {"2026.02.30.1", false, {}},
      {"dev", false, {}},
      {"v2026.12.05", false, {}},
  };
  for (const auto& c : cases) {
    auto d = iocDate(c.version);
    EXPECT_EQ(d.has_value(), c.has) << c.version;
    if (d && c.has) {
      EXPECT_EQ(*d, c.want) << c.version;
    }
  }
}

TEST(Attention, StaleAfterSevenDaysAndPaused) {
  Fixture fx;
  // A pause that has run out by the guard's clock ends when read.
  fx.g->Now = [] { return UTC(2026, 12, 1); };
  fx.g->SetIOCs(WithVersion("2026.12.05.1"));
  EXPECT_EQ(fx.g->attention(UTC(2026, 12, 12, 0, 0, 1)), (std::vector<std::string>{"iocs_stale"}));
  EXPECT_TRUE(fx.g->attention(UTC(2026, 12, 12)).empty());
  fx.g->setPausedUntil(UTC(2026, 12, 20));
  EXPECT_EQ(fx.g->attention(UTC(2026, 12, 19)), (std::vector<std::string>{"iocs_stale", "paused"}));
  EXPECT_EQ(fx.g->attention(UTC(2026, 12, 11)), (std::vector<std::string>{"paused"}));
  fx.g->SetIOCs(WithVersion("1.2.3"));
  EXPECT_TRUE(fx.g->attention(UTC(2026, 12, 21)).empty());
}

TEST(Attention, RemindsAtMostDaily) {
  Fixture fx;
  fx.g->SetIOCs(WithVersion("2026.12.05.1"));
  fx.g->setPausedUntil(UTC(2027, 1, 1));
  const std::string file = fx.g->stateDir() + "/attention.json";
  TimePoint t = UTC(2026, 12, 20, 12);
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();

  fx.g->notifyAttention(t);
  EXPECT_EQ(fx.notices->Count(), 1);  // no app: shown at once
  EXPECT_EQ(testing::ReadFile(file), fmt::format(R"({{"iocs_stale":{}}})", ts));  // never "paused"
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  fx.g->notifyAttention(t + 23h);
  EXPECT_EQ(fx.notices->Count(), 1);
  fx.g->notifyAttention(t + 24h);
  EXPECT_EQ(fx.notices->Count(), 2);

  // A stored time ahead of the clock does not silence the reminder.
  testing::TempDir unused;
  ASSERT_TRUE(atomicfile::WriteMode(file, R"({"iocs_stale":9999999999})", 0600));
  fx.g->notifyAttention(t + 25h);
  EXPECT_EQ(fx.notices->Count(), 3);
}

}  // namespace
}  // namespace qv::guard
