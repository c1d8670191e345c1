/*
 * Checks the tray's texts, colours and menu entries, and when the model asks for a redraw. States
 * are built from a status record turned into JSON, so each one passes through the same reading
 * step as in the app. Times are passed in and counted from the fixed kNow, which makes every age
 * exact and needs no waiting. Menu checks use positions, and these move by one when the detail
 * line is present.
 */
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include "localapi/records.h"

namespace qv::desktop {
namespace {

using namespace std::chrono;

// A whole number of seconds, so ages computed from it lose nothing to rounding.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'800'000'000));

// A connected State with level "protected"; f changes the record before it is written to JSON.
State connected(const std::function<void(localapi::Status&)>& f) {
  localapi::Status st;
  st.Level = "protected";
  f(st);
  State s;
  s.Connected = true;
  s.Status = std::make_shared<const Json>(localapi::ToJson(st));
  return s;
}

std::vector<std::string> labels(const std::vector<TrayItem>& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu) {
    // Entries that cannot be chosen get "(off) ", so one comparison covers text, order and whether
    // each is enabled.
    out.push_back(i.Separator ? "---" : fmt::format("{}{}", i.Enabled ? "" : "(off) ", i.Label));
  }
  return out;
}

TEST(RelativeTime, Ages) {
  // The ages sit on both sides of each limit: 59 and 60 seconds, just under and exactly 24 hours,
  // just under and exactly 48. The last one, 239 hours, shows that days are rounded down.
  struct {
    seconds age;
    std::string want;
  } cases[] = {
      {seconds(-5), "just now"},
      {seconds(0), "just now"},
      {seconds(59), "just now"},
      {seconds(60), "1 min ago"},
      {minutes(59) + seconds(59), "59 min ago"},
      {hours(1), "1 h ago"},
      {hours(23) + minutes(59), "23 h ago"},
      {hours(24), "1 day ago"},
      {hours(47) + minutes(59), "1 day ago"},
      {hours(48), "2 days ago"},
      {hours(24 * 9 + 23), "9 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeTime(c.age), c.want) << c.age.count();
}

TEST(Tray, States) {
  struct {
    std::string name;
    State s;
    TrayState want;
  } cases[] = {
      {"not connected", State{}, {"amber", "● Not connected", "", 0, false, false}},
      {"protected", connected([](auto&) {}), {"green", "● Protected", "", 0, false, true}},
      {"paused turns amber",
       connected([](auto& st) { st.PausedUntil = 1'800'000'900; }),
       {"amber", "● Needs attention", "", 0, true, false}},
      {"paused threat stays red",
       connected([](auto& st) {
         st.Level = "threat";
         // Long before kNow, yet it counts as a pause, since only zero means not paused.
         st.PausedUntil = 5;
         st.Critical = 1;
         st.High = 2;
       }),
       {"red", "● Threat found", "", 3, true, false}},
      {"other level",
       connected([](auto& st) { st.Level = "attention"; }),
       {"amber", "● Needs attention", "", 0, false, true}},
      {"reviews count severe to review",
       connected([](auto& st) {
         st.Reviews = true;
         // These must not be counted once reviews are on; the expected number is the 1 below.
         st.Critical = 4;
         st.High = 4;
         st.ToReviewSevere = 1;
       }),
       {"green", "● Protected", "", 1, false, true}},
      {"one repo",
       connected([](auto& st) {
         // 3540 seconds before kNow, the last whole minute before the text changes to hours.
         st.LastFull = 1'800'000'000 - 59 * 60;
         st.Repos = 1;
       }),
       {"green", "● Protected", "Last sweep 59 min ago · 1 repo", 0, false, true}},
      {"no repos",
       connected([](auto& st) {
         st.LastFull = 1'800'000'000 - 23 * 3600;
         st.Repos = 0;
       }),
       {"green", "● Protected", "Last sweep 23 h ago · 0 repos", 0, false, true}},
      {"two repos",
       connected([](auto& st) {
         st.LastFull = 1'800'000'000 - 48 * 3600;
         st.Repos = 2;
       }),
       {"green", "● Protected", "Last sweep 2 days ago · 2 repos", 0, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tray(kNow, c.s), c.want) << c.name;

  State scanning = connected([](auto&) {});
  // A running full pass is enough to switch off a new scan, though the guard is connected and not
  // paused.
  scanning.Scan = ScanProgress{1, 2, "x"};
  EXPECT_FALSE(Tray(kNow, scanning).CanScan);
}

TEST(TrayMenu, Texts) {
  // The pause entry stays visible but greyed out, and alerts, opening and quitting work without a
  // connection.
  EXPECT_EQ(labels(TrayMenu({Tray(kNow, State{}), false})),
            (std::vector<std::string>{"(off) ● Not connected", "---", "(off) Scan now",
                                      "Recent alerts (0)", "Open QuorValith…", "---",
                                      "(off) Pause protection…", "Quit app"}));

  State paused = connected([](auto& st) {
    st.PausedUntil = 7;
    st.Critical = 2;
    st.LastFull = 1'800'000'000 - 30;
    st.Repos = 3;
  });
  auto m = TrayMenu({Tray(kNow, paused), true});
  EXPECT_EQ(labels(m), (std::vector<std::string>{
                           "(off) ● Needs attention", "(off) Last sweep just now · 3 repos", "---",
                           "(off) Scan now", "Recent alerts (2)", "Open QuorValith…", "---",
                           "Resume protection", "Quit app"}));
  // Position 7 because of the detail line; the menu without one below has its pause entry at 6.
  EXPECT_EQ(m[7].Action, TrayAction::Resume);

  auto running = TrayMenu({Tray(kNow, connected([](auto&) {})), true});
  EXPECT_EQ(labels(running),
            (std::vector<std::string>{"(off) ● Protected", "---", "Scan now", "Recent alerts (0)",
                                      "Open QuorValith…", "---", "Pause protection…", "Quit app"}));
  EXPECT_TRUE(running[6].PauseSubmenu);
  EXPECT_EQ(running[6].Action, TrayAction::Pause);
  EXPECT_EQ(running[2].Action, TrayAction::Scan);
  EXPECT_EQ(running[3].Action, TrayAction::Alerts);
  EXPECT_EQ(running[4].Action, TrayAction::Open);
  EXPECT_EQ(running[7].Action, TrayAction::Quit);

  std::vector<std::pair<std::string, int>> opts;
  // Copied into pairs, which can be compared and printed by the test library.
  for (const auto& o : kPauseOptions) opts.emplace_back(std::string(o.Label), o.Minutes);
  EXPECT_EQ(opts, (std::vector<std::pair<std::string, int>>{
                      {"15 minutes", 15}, {"1 hour", 60}, {"4 hours", 240}}));
}

TEST(TrayModel, RebuildsOnlyOnChange) {
  TrayModel m;
  State prot = connected([](auto& st) {
    st.LastFull = 1'800'000'000 - 120;
    st.Repos = 1;
  });
  // Before the tray exists nothing is drawn; Start draws the latest State with its icon.
  EXPECT_FALSE(m.Update(kNow, prot));
  auto first = m.Start(kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Icon, "quorvalith-tray-green");
  EXPECT_EQ(first->Menu[1].Label, "Last sweep 2 min ago · 1 repo");
  // A second Start changes nothing, so the menu is not drawn twice.
  EXPECT_FALSE(m.Start(kNow));

  // The same State: nothing; the age moving on: a menu without a new icon.
  EXPECT_FALSE(m.Update(kNow, prot));
  // The age is now 150 seconds, still "2 min ago", so the key is equal.
  EXPECT_FALSE(m.Update(kNow + seconds(30), prot));
  // At 180 seconds the text becomes "3 min ago" and the menu must be rebuilt, with the colour
  // still green.
  auto older = m.Update(kNow + minutes(1), prot);
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->Icon);
  EXPECT_EQ(older->Menu[1].Label, "Last sweep 3 min ago · 1 repo");

  // Paused: amber icon and the resume item.
  State paused = prot;
  // Status is shared between copies and constant, so the test changes a copy of the JSON and puts
  // that in its place.
  paused.Status = std::make_shared<const Json>([&] {
    Json j = *prot.Status;
    j["paused_until"] = 1'800'003'600;
    return j;
  }());
  auto p = m.Update(kNow + minutes(1), paused);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Icon, "quorvalith-tray-amber");
  EXPECT_EQ(p->Menu[0].Label, "● Needs attention");
  EXPECT_EQ(labels(p->Menu)[7], "Resume protection");

  // Text only (more alerts) keeps the icon.
  State more = paused;
  more.Status = std::make_shared<const Json>([&] {
    Json j = *paused.Status;
    // Reviews are off in this record, so the count is critical plus high, 0 + 3.
    j["high"] = 3;
    return j;
  }());
  auto t = m.Update(kNow + minutes(1), more);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Icon);
  EXPECT_EQ(t->Menu[4].Label, "Recent alerts (3)");

  // Not connected: amber already, so no new icon, and the scan and pause items greyed out.
  auto off = m.Update(kNow + minutes(1), State{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Icon);
  EXPECT_EQ(labels(off->Menu)[0], "(off) ● Not connected");
  // Latest gives back the State of the last Update.
  EXPECT_EQ(m.Latest().Connected, false);
}

TEST(TrayIconName, Colours) {
  EXPECT_EQ(TrayIconName("red"), "quorvalith-tray-red");
  EXPECT_EQ(TrayIconName("green"), "quorvalith-tray-green");
  EXPECT_EQ(TrayIconName("amber"), "quorvalith-tray-amber");
  EXPECT_EQ(TrayIconName(""), "quorvalith-tray-amber");
}

}  // namespace
}  // namespace qv::desktop
