#include "localapi/server.h"

#include <gtest/gtest.h>

#include "localapi/fake_backend.h"

namespace qv::localapi {
namespace {

struct Case {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string reply;  // exact body, without the final line feed
  std::string call;   // the backend call made; "" for none
};

class ServerTest : public ::testing::Test {
 protected:
  FakeBackend b;
  Server srv{b};
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return srv.Handle(method, target, body);
  }
};

TEST_F(ServerTest, RoutesAnswerWithTheirRecordsAndCallOneOperation) {
  b.alerts = {Alert{.TS = 5,
                    .Severity = "HIGH",
                    .Title = "t",
                    .Path = "/p<x>",
                    .Reason = "r",
                    .Action = "a",
                    .Category = "",
                    .Batch = "",
                    .Key = "c|t|/p"}};
  b.history = {HistoryEntry{.TS = 7,
                            .Type = "quarantine",
                            .Original = "/o",
                            .Title = "T",
                            .Severity = "",
                            .Restorable = true,
                            .Folder = true}};
  b.decisions = {Decision{.ID = "abc",
                          .Path = "/f",
                          .Title = "T",
                          .Severity = "CRITICAL",
                          .Question = "Q?",
                          .Options = {"delete", "keep"}}};
  b.settings = Settings{.NotifyMode = "all", .ScanRoots = {"/src"}};
  b.preview = FilePreview{.Path = "/f", .Size = 3, .Text = "abc", .Lines = {}, .Reason = "why"};
  b.marked = 2;
  b.removed = 3;
  b.pausedUntil = 1700000000;
  const Case cases[] = {
      {"POST", "/v1/scan", "", 202, R"({"started":true})", "StartScan"},
      {"GET", "/v1/alerts?n=3", "", 200,
       R"([{"ts":5,"severity":"HIGH","title":"t","path":"/p\u003cx\u003e","reason":"r","action":"a","key":"c|t|/p"}])",
       "Alerts 3"},
      {"POST", "/v1/alerts/ack", R"({"batch":"b1"})", 200, "{}", "AckAlerts b1"},
      {"POST", "/v1/alerts/reviewed", R"({"keys":["k1","k2"]})", 200, R"({"marked":2})",
       "MarkReviewed k1 k2"},
      {"GET", "/v1/history", "", 200,
       R"([{"ts":7,"type":"quarantine","original":"/o","title":"T","severity":"","restorable":true,"folder":true}])",
       "History"},
      {"POST", "/v1/history/restore", R"({"path":"/a b"})", 200, "{}", "Restore /a b"},
      {"POST", "/v1/history/allow", R"({"path":"/a"})", 200, "{}", "Allow /a"},
      {"POST", "/v1/history/remove", R"({"path":"/a"})", 200, R"({"removed":3})", "Remove /a"},
      {"GET", "/v1/file?source=alert&path=%2Ftmp%2Fx+y", "", 200,
       R"({"path":"/f","size":3,"binary":false,"truncated":false,"text":"abc","lines":[],"reason":"why"})",
       "FilePreview alert /tmp/x y"},
      {"POST", "/v1/pause", R"({"minutes":60})", 200, R"({"until":1700000000})", "Pause 60"},
      {"POST", "/v1/resume", "", 200, "{}", "Resume"},
      {"GET", "/v1/settings", "", 200, R"({"notify_mode":"all","scan_roots":["/src"]})",
       "Settings"},
      {"PATCH", "/v1/settings", R"({"notify_mode":"problems"})", 200,
       R"({"notify_mode":"all","scan_roots":["/src"]})", "PatchSettings"},
      {"GET", "/v1/decisions", "", 200,
       R"([{"id":"abc","path":"/f","title":"T","severity":"CRITICAL","question":"Q?","options":["delete","keep"]}])",
       "OpenDecisions"},
      {"POST", "/v1/decisions/abc", R"({"answer":"keep"})", 200, "{}", "Decide abc keep"},
      {"POST", "/v1/decisions/a%20b/seen", "", 200, "{}", "SeenDecision a b"},
      {"POST", "/v1/uninstall", "", 202, "{}", "Uninstall"},
      {"GET", "/v1/activity", "", 200, R"({"days":[],"projects":[],"recent":[],"files_today":0})",
       "Activity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    int before = b.CallCount();
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-QuorValith-Version"), "1.2.3");
    EXPECT_EQ(r.Header("x-quorvalith-api"), "1");
    EXPECT_EQ(b.CallCount(), before + 1);
    EXPECT_EQ(b.LastCall(), c.call);
  }
}

TEST_F(ServerTest, StatusRecordKeepsItsKeyOrderAndNeverWritesNullLists) {
  b.status.GuardVersion = "1.2.3";
  b.status.Reviews = true;
  Reply r = Do("GET", "/v1/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"guard_version":"1.2.3","iocs_version":"","realtime":"","phase":"","scan_done":0,)"
            R"("scan_total":0,"scan_current":"","last_full":0,"repos":0,"service":"",)"
            R"("service_state":"","firewall":"","firewall_state":"","editors":{},"critical":0,)"
            R"("high":0,"warning":0,"have_report":false,"paused_until":0,"attention":[],)"
            R"("level":"","managed_by":"","to_review":0,"to_review_severe":0,"reviews":true})"
            "\n");
  EXPECT_EQ(Do("GET", "/v1/alerts").body, "[]\n");
}

TEST_F(ServerTest, AlertsCountIsClamped) {
  const std::pair<std::string, int> cases[] = {
      {"/v1/alerts", 50},        {"/v1/alerts?n=abc", 50},
      {"/v1/alerts?n=0", 1},     {"/v1/alerts?n=-4", 1},
      {"/v1/alerts?n=501", 500}, {"/v1/alerts?n=%2B7", 7},
      {"/v1/alerts?n=7&n=9", 7}, {"/v1/alerts?n=99999999999999999999", 50},
  };
  for (const auto& [target, n] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do("GET", target).status, 200);
    EXPECT_EQ(b.LastCall(), "Alerts " + std::to_string(n));
  }
}

TEST_F(ServerTest, ErrorsMapToCodesAndStatuses) {
  const struct {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {MakeError(ErrSecretFile), 404,
       R"({"error":"secret_file","message":"not found: file holds passwords or tokens"})"},
      {MakeError(ErrNotThisRun), 404,
       R"({"error":"not_this_run","message":"not found: alert is from before the guard last started"})"},
      {Wrap("restore /x", Error(ErrNotFound)), 404,
       R"({"error":"not_found","message":"restore /x: not found"})"},
      {Error(ErrInvalid), 400, R"({"error":"invalid","message":"invalid request"})"},
      {Error(ErrDeclined), 403, R"({"error":"declined","message":"declined"})"},
      {Error(ErrNoDisplay), 409, R"({"error":"no_display","message":"no display available"})"},
      {Error(ErrBusy), 409,
       R"({"error":"busy","message":"another confirmation is open; try again shortly"})"},
      {Error(ErrPaused), 409, R"({"error":"paused","message":"protection is paused"})"},
      {Error("disk on fire /secret/path"), 500,
       R"({"error":"internal","message":"Something went wrong."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    b.errors["FilePreview"] = c.err;
    Reply r = Do("GET", "/v1/file?source=quarantine&path=/x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
}

TEST_F(ServerTest, ScanAlreadyRunningIsAnAnswerNotAnError) {
  b.errors["StartScan"] = Error(ErrAlreadyRunning);
  Reply r = Do("POST", "/v1/scan");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"reason":"already_running","started":false})"
                    "\n");
  b.errors["StartScan"] = Error(ErrPaused);
  r = Do("POST", "/v1/scan");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"paused","message":"protection is paused"})"
                    "\n");
}

TEST_F(ServerTest, BadRequestsAreInvalidAndCallNothing) {
  const std::string big(70000, ' ');
  const Case cases[] = {
      {"POST", "/v1/alerts/ack", "", 400, "", ""},
      {"POST", "/v1/alerts/ack", "{", 400, "", ""},
      {"POST", "/v1/alerts/ack", "[1]", 400, "", ""},
      {"POST", "/v1/alerts/ack", R"({"batch":5})", 400, "", ""},
      {"POST", "/v1/pause", R"({"minutes":"15"})", 400, "", ""},
      {"POST", "/v1/pause", R"({"minutes":15.5})", 400, "", ""},
      {"POST", "/v1/alerts/reviewed", R"({"keys":"k"})", 400, "", ""},
      {"PATCH", "/v1/settings", R"({"scan_roots":[1]})", 400, "", ""},
      {"POST", "/v1/history/restore", std::string(R"({"path":")") + big + "\"}", 400, "", ""},
      {"POST", "/v1/history/restore", big + "{}", 400, "", ""},
      {"POST", "/v1/decisions/abc", R"({"answer":"maybe"})", 400, "", ""},
      {"POST", "/v1/decisions/unknown", R"({"answer":"run"})", 400, "", ""},
      {"POST", "/v1/decisions/abc", "nope", 400, "", ""},
      {"GET", "/v1/file?source=alert", "", 400, "", ""},
      {"GET", "/v1/file?source=disk&path=/x", "", 400, "", ""},
      {"POST", "/v1/alerts/ack", std::string(600, '[') + std::string(600, ']'), 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    int before = b.CallCount();
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"invalid","message":"invalid request"})"
                      "\n");
    EXPECT_EQ(b.CallCount(), before);
  }
}

TEST_F(ServerTest, BodyIsReadOnlyToItsFirstValue) {
  // A small value followed by anything, however long, is accepted; the rest stays unread.
  std::string body = R"({"path":"/a","extra":[1,2]} trailing )" + std::string(100000, 'x');
  Reply r = Do("POST", "/v1/history/allow", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(b.LastCall(), "Allow /a");
  // Unknown keys are ignored, absent keys are empty, null is an empty body.
  EXPECT_EQ(Do("POST", "/v1/alerts/ack", R"({"other":1})").status, 200);
  EXPECT_EQ(b.LastCall(), "AckAlerts ");
  EXPECT_EQ(Do("POST", "/v1/pause", "null").status, 200);
  EXPECT_EQ(b.LastCall(), "Pause 0");
}

TEST_F(ServerTest, SettingsPatchKeepsAbsentKeysAbsent) {
  ASSERT_EQ(Do("PATCH", "/v1/settings", R"({"scan_roots":[]})").status, 200);
  ASSERT_TRUE(b.lastPatch);
  EXPECT_FALSE(b.lastPatch->NotifyMode);
  ASSERT_TRUE(b.lastPatch->ScanRoots);
  EXPECT_TRUE(b.lastPatch->ScanRoots->empty());
}

TEST_F(ServerTest, RouterRepliesCarryTheVersionHeaders) {
  Reply r = Do("PUT", "/v1/settings");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, PATCH");
  EXPECT_EQ(r.Header("X-QuorValith-API"), "1");
  r = Do("GET", "/v1/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-QuorValith-API"), "1");
  EXPECT_EQ(r.Header("X-QuorValith-Version"), "1.2.3");
  EXPECT_EQ(Do("POST", "/v1/decisions//seen").status, 404);  // an empty id is no segment
  EXPECT_EQ(b.CallCount(), 0);
}

TEST_F(ServerTest, OperationFailuresAndStreamsWithoutConnection) {
  b.errors["Activity"] = Error("stats file unreadable");
  EXPECT_EQ(Do("GET", "/v1/activity").status, 500);
  Reply r = Do("GET", "/v1/events");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal","message":"Something went wrong."})"
                    "\n");
}

TEST(QueryTest, ValuesAreDecoded) {
  EXPECT_EQ(QueryValue("a=1&b=x%2By+z", "b"), "x+y z");
  EXPECT_EQ(QueryValue("a=1", "b"), "");
  EXPECT_EQ(QueryValue("b=%zz&b=ok", "b"), "ok");
  EXPECT_EQ(QueryValue("b", "b"), "");
  EXPECT_FALSE(PercentDecode("%4", false));
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
}

}  // namespace
}  // namespace qv::localapi
