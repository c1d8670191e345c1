/*
 * Pins the texts, button sets and ids of the notifications. Ids get the closest look: alert ids
 * must stay the same for the same paths in the same order and differ otherwise. Decisions are run
 * through a table that also feeds the resulting buttons to ActionCategory. The fallback id is
 * checked against a fixed point in time.
 */
#include "desktop/notification.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

using localapi::Alert;
using localapi::Decision;

// Without a batch the alert makes AlertKey hash the paths, which most of the id checks here rely
// on.
Alert alert(const std::string& path, const std::string& batch = "") {
  Alert a;
  a.Path = path;
  a.Batch = batch;
  a.Severity = "HIGH";
  return a;
}

TEST(AlertNotification, IdsTitlesAndBodies) {
  auto one = AlertNotification({alert("/src/app/.vscode/tasks.json", "b-17")});
  EXPECT_EQ(one.ID, "alert-b-17");
  EXPECT_EQ(one.Title, "QuorValith found a threat");
  EXPECT_EQ(one.Body, "tasks.json");
  EXPECT_TRUE(one.Actions.empty());

  std::vector<Alert> five;
  // Five paths exceed the three names a body shows, so the title and the body must disagree on the
  // count.
  for (const char* p : {"/a/one.js", "/b/two.js", "/c/three.js", "/d/four.js", "/e/five.js"}) {
    five.push_back(alert(p));
  }
  auto many = AlertNotification(five);
  EXPECT_EQ(many.Title, "QuorValith found 5 threats");
  EXPECT_EQ(many.Body, "one.js\ntwo.js\nthree.js");
  ASSERT_EQ(many.ID.size(), std::string("alert-").size() + 12);
  // The search starts at 6 to skip "alert-"; what follows must be lower-case hex digits.
  EXPECT_EQ(many.ID.find_first_not_of("0123456789abcdef", 6), std::string::npos);

  // The id is the SHA-256 of the paths, each followed by a zero byte, in order.
  EXPECT_EQ(AlertKey({alert("a"), alert("b")}), "8fb20ef63ced");  // sha256 of "a\0b\0"
  // Order is part of the key, and so is the fifth path, although the body never shows it.
  auto swapped = five;
  std::swap(swapped[0], swapped[1]);
  auto renamed = five;
  renamed[4].Path = "/e/six.js";
  EXPECT_NE(AlertNotification(swapped).ID, many.ID);
  EXPECT_NE(AlertNotification(renamed).ID, many.ID);
  EXPECT_EQ(AlertNotification(five).ID, many.ID);
  // Paths are not joined ambiguously: "ab" + "c" differs from "a" + "bc".
  EXPECT_NE(AlertKey({alert("ab"), alert("c")}), AlertKey({alert("a"), alert("bc")}));
}

TEST(DecisionNotification, ButtonsFollowTheOptionsAndSupport) {
  // The two rows without known buttons, one with an unknown option and one without button support,
  // must end alike: no ids, an empty category and the hint. The last row has no question, so the
  // body falls back to the path.
  const struct {
    bool buttons;
    std::vector<std::string> options;
    std::string question;
    std::vector<std::string> ids;
    std::string category;
    std::string body;
  } cases[] = {
      {true,
       {"keep", "delete"},
       "Keep this file?",
       {"keep", "delete"},
       "qv-keep-delete",
       "Keep this file?"},
      {true,
       {"delete", "keep"},
       "Keep this file?",
       {"delete", "keep"},
       "qv-delete-keep",
       "Keep this file?"},
      {true,
       {"quarantine"},
       "Keep this file?",
       {},
       "",
       "Keep this file?\nOpen QuorValith to choose."},
      {false,
       {"keep", "delete"},
       "Keep this file?",
       {},
       "",
       "Keep this file?\nOpen QuorValith to choose."},
      {true, {"keep"}, "", {"keep"}, "qv-keep", "/w/app/evil.js"},
  };
  for (const auto& c : cases) {
    Decision d{"d-1", "/w/app/evil.js", "Suspicious script", "CRITICAL", c.question, c.options};
    auto n = DecisionNotification(c.buttons, d);
    EXPECT_EQ(n.ID, "decision-d-1");
    EXPECT_EQ(n.Title, "Suspicious script");
    EXPECT_EQ(n.Body, c.body);
    std::vector<std::string> ids;
    for (const auto& a : n.Actions) ids.push_back(a.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(ActionCategory(n.Actions), c.category);
  }
  auto both = DecisionNotification(true, Decision{"x", "", "", "", "q", {"keep", "delete"}});
  EXPECT_EQ(both.Actions[0].Label, "Keep it");
  EXPECT_EQ(both.Actions[1].Label, "Remove it");
}

TEST(NotificationIDs, NotesAndFallbacks) {
  auto n = NoteNotification(localapi::Note{"Indicators updated", "2 new", true, "n-3"});
  EXPECT_EQ(n.ID, "note-n-3");
  EXPECT_EQ(n.Title, "Indicators updated");
  EXPECT_EQ(n.Body, "2 new");
  EXPECT_TRUE(n.Actions.empty());

  // The id is written in local time, so the expected digits hold only while local time is UTC.
  testing::LocalTimeUTC utc;
  // The 1234 nanoseconds must come out padded to nine digits, "000001234"; without the padding
  // they would read as a much larger fraction.
  const auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 9) + std::chrono::hours(7) +
                 std::chrono::minutes(5) + std::chrono::seconds(2) + std::chrono::nanoseconds(1234);
  EXPECT_EQ(
      FallbackNotificationID(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch()))),
      "qv-20240309070502.000001234");
}

}  // namespace
}  // namespace qv::desktop
