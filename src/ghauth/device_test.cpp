/*
 * Drives the device sign-in against a loopback HTTP server that answers from scripts, with a clock
 * that moves only when the login sleeps. A typical test queues replies, builds a login from the
 * server and the clock, runs the start or the wait, then checks the result against the recorded
 * requests and sleeps. Many minutes of polling thus pass at once and the expected times are exact.
 * The handlers and the test share the scripts and the record, so both reach them under one mutex.
 * Cancelling a request under way and the real sleep are tested in real time.
 */
#include "ghauth/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/loopback.h"

namespace qv::ghauth {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr const char* kDeviceSecret = "DEVICE-SECRET-3f9a";
constexpr const char* kKey = "ghu_KEYSECRET0123456789";
constexpr const char* kRefresh = "ghr_REFRESHSECRET0123456789";

struct Reply {
  int status = 200;
  std::string body;
};

Reply pending() { return {200, R"({"error":"authorization_pending"})"}; }
// An interval of 0 leaves the field out of the reply, so the login has only its own interval to go
// by.
Reply slowDown(int interval = 0) {
  if (interval == 0) return {200, R"({"error":"slow_down"})"};
  return {200, fmt::format(R"({{"error":"slow_down","interval":{}}})", interval)};
}
// Carries no lifetime and no refresh token; the approval test relies on that for a token without
// expiry times.
Reply approved() {
  return {200, fmt::format(R"({{"access_token":"{}","token_type":"bearer","scope":""}})", kKey)};
}

// A fake GitHub web site: the start and poll paths answer from scripts; a poll beyond its
// script is pending.
class FakeGitHub {
 public:
  FakeGitHub() {
    // Both handlers capture this, so the object must stay at its address while the server runs.
    srv_.Server().Post("/login/device/code",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         answer(req, res, start_, Reply{200, startBody()});
                       });
    srv_.Server().Post("/login/oauth/access_token",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         answer(req, res, polls_, pending());
                       });
    srv_.Start();
  }

  // Static, so that the table in StartReplies can use the body before any server exists.
  static std::string startBody() {
    return fmt::format(
        R"({{"device_code":"{}","user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/device","expires_in":899,"interval":5}})",
        kDeviceSecret);
  }

  void Start(Reply r) {
    std::lock_guard l(mu_);
    start_.push_back(std::move(r));
  }
  void Polls(std::vector<Reply> rs) {
    std::lock_guard l(mu_);
    for (auto& r : rs) polls_.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so the test can go through it while a handler may still be
  // adding a request.
  std::vector<httplib::Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Counts by exact path on a copy of the record; requests to the start path are recorded too but
  // left out here.
  size_t PollCount() {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.path == "/login/oauth/access_token";
    return n;
  }
  std::string URL() const { return srv_.URL(); }

 private:
  // Records the request and takes the next scripted reply under one lock, so the nth recorded poll
  // is the one that got the nth reply. The request is in the record before its reply goes out, so
  // a test that has the login's result also finds the request that led to it. With the script used
  // up, the caller's fallback is sent.
  void answer(const httplib::Request& req, httplib::Response& res, std::deque<Reply>& script,
              Reply otherwise) {
    Reply r = std::move(otherwise);
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
      if (!script.empty()) {
        r = std::move(script.front());
        script.pop_front();
      }
    }
    res.status = r.status;
    // The type is JSON even for the HTML bodies, so the login has to judge a reply by its content.
    res.set_content(r.body, "application/json");
  }

  std::mutex mu_;
  std::deque<Reply> start_, polls_;
  std::vector<httplib::Request> requests_;
  // Declared last and so destroyed first, before the mutex, scripts and record that its handlers
  // use.
  testing::LoopbackServer srv_;
};

// A clock that only the fake sleep moves; the sleeps are recorded in seconds.
struct FakeClock {
  // A fixed start, so that no result depends on the time of the run.
  Time now = Time(seconds(1'800'000'000));
  std::vector<int64_t> sleeps;
};

// The returned login refers to the clock, which must outlive it; of the server it keeps only the
// address. The address gets an added slash here, while CancelEndsARequestUnderWay passes it
// without one, so both forms must lead to the same request paths.
DeviceLogin loginFor(const FakeGitHub& gh, FakeClock& clock) {
  DeviceLogin d = NewDeviceLogin("Iv1.test-client");
  d.Web = gh.URL() + "/";
  d.Sleep = [&clock](const Context& ctx, std::chrono::nanoseconds dur) -> Status {
    // The cancellation is looked at first, so a cancelled sleep is neither recorded nor moves the
    // clock.
    if (ctx.Done()) return Fail(helpers::ErrCanceled);
    // The record is cut to whole seconds, but the clock below moves by the duration that was asked
    // for.
    clock.sleeps.push_back(std::chrono::duration_cast<seconds>(dur).count());
    clock.now += std::chrono::duration_cast<Time::duration>(dur);
    return {};
  };
  d.Now = [&clock] { return clock.now; };
  return d;
}

// Builds the code directly, so that a test of the wait needs no start request and can choose
// lifetime and interval freely.
DeviceCode codeWith(int64_t expiresIn, int64_t interval) {
  return DeviceCode{kDeviceSecret, "WDJB-MJHT", "https://github.com/login/device", expiresIn,
                    interval};
}

// Error texts may reach a terminal or a log, so none may hold the device code or either key.
void expectNoSecret(const std::string& text) {
  for (const char* s : {kDeviceSecret, kKey, kRefresh}) {
    EXPECT_EQ(text.find(s), std::string::npos) << "secret in: " << text;
  }
}

// The login sleeps before each poll, the first included, so a case lists as many sleeps as
// replies. The interval is at least 5 s, and a slow_down makes it the larger of the current
// interval plus 5 and the one sent. From 5 s, a sent 20 gives 20, while a sent 7 gives 10.
TEST(DeviceLogin, PollIntervalRules) {
  struct Case {
    std::string name;
    int64_t interval;
    std::vector<Reply> polls;
    std::vector<int64_t> sleeps;
  };
  const std::vector<Case> cases = {
      {"interval 0 polls every 5 s", 0, {pending(), approved()}, {5, 5}},
      {"interval 3 polls every 5 s", 3, {pending(), approved()}, {5, 5}},
      {"interval 10 polls every 10 s", 10, {pending(), pending(), approved()}, {10, 10, 10}},
      {"slow_down adds 5 s each time", 5, {slowDown(), slowDown(), approved()}, {5, 10, 15}},
      {"slow_down takes a longer interval", 5, {slowDown(20), pending(), approved()}, {5, 20, 20}},
      {"slow_down with a shorter interval adds 5 s", 5, {slowDown(7), approved()}, {5, 10}},
      {"slow_down with interval 0 adds 5 s", 5, {slowDown(0), approved()}, {5, 10}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGitHub gh;
    gh.Polls(tc.polls);
    FakeClock clock;
    // The longest case sleeps 5 + 20 + 20 = 45 s, so a lifetime of 899 s keeps the deadline out of
    // play.
    auto t = loginFor(gh, clock).Wait(Context(), codeWith(899, tc.interval));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->AccessToken, kKey);
    EXPECT_EQ(clock.sleeps, tc.sleeps);
    // The approval must be the last request: one poll more would make the count exceed the script.
    EXPECT_EQ(gh.PollCount(), tc.polls.size());
  }
}

TEST(DeviceLogin, DeadlineEndsTheWait) {
  struct Case {
    std::string name;
    int64_t expiresIn;
    size_t polls;  // requests made before the expiry
  };
  // A code that expires between two polls ends without a further request; a lifetime that
  // is not positive is 900 s: polls at 5 s, 10 s, ... 900 s, then the expiry at 905 s.
  for (const Case& tc : {Case{"expires during the second sleep", 7, 1},
                         Case{"expires_in 0 is 900 s", 0, 180}, Case{"negative", -5, 180}}) {
    SCOPED_TRACE(tc.name);
    // Nothing is queued, so each poll is answered as pending and only the deadline can end the
    // wait.
    FakeGitHub gh;
    FakeClock clock;
    const Time begin = clock.now;
    auto t = loginFor(gh, clock).Wait(Context(), codeWith(tc.expiresIn, 5));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(),
              "the code expired before it was approved; run the command again for a new one");
    // With 7 s, the poll at 5 s is made, the next sleep ends at 10 s and no second request
    // follows. With 900 s, the poll at exactly 900 s is still made, which gives 900 / 5 = 180; the
    // deadline itself does not yet count as expired.
    EXPECT_EQ(gh.PollCount(), tc.polls);
    if (tc.expiresIn <= 0) {
      EXPECT_EQ(clock.now - begin, seconds(905));
    }
  }
}

TEST(DeviceLogin, PollSendsTheFormAndHeaders) {
  FakeGitHub gh;
  gh.Polls({approved()});
  FakeClock clock;
  ASSERT_TRUE(loginFor(gh, clock).Wait(Context(), codeWith(899, 5)));
  const auto reqs = gh.Requests();
  // A single approval must end the wait, so there is exactly one request to inspect.
  ASSERT_EQ(reqs.size(), 1u);
  // The whole body is compared, so the order of the fields matters as well as the encoding: each
  // colon of the grant type has to arrive as %3A.
  EXPECT_EQ(reqs[0].body, fmt::format("client_id=Iv1.test-client&device_code={}&grant_type=urn%"
                                      "3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code",
                                      kDeviceSecret));
  EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(reqs[0].get_header_value("User-Agent"), "quorvalith");
}

// Poll replies can carry a key, so an unusable body is described by its size alone. A failure must
// also end the wait at once: a login that kept polling would get pending replies until the code
// expired and would report that instead.
TEST(DeviceLogin, PollFailures) {
  const std::string html = "<!DOCTYPE html><html><body>Service unavailable</body></html>";
  // The key stands at the front, within the part that is kept, but the cut at 1048576 bytes
  // removes the closing quote and brace, so the text no longer parses and the key is not accepted.
  const std::string huge =
      fmt::format(R"({{"access_token":"{}","pad":"{}"}})", kKey, std::string(1 << 20, 'p'));
  struct Case {
    std::string name;
    std::vector<Reply> polls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"400 shows only the size",
       {{400, fmt::format(R"({{"error":"bad","device_code":"{}"}})", kDeviceSecret)}},
       "GitHub sign-in: HTTP 400: (50 bytes)"},
      {"HTML shows only the size",
       {{200, html}},
       fmt::format("GitHub sign-in returned unexpected data: ({} bytes)", html.size())},
      {"empty body", {{200, ""}}, "GitHub sign-in returned unexpected data: (0 bytes)"},
      {"over 1 MiB is cut and fails to decode",
       {{200, huge}},
       "GitHub sign-in returned unexpected data: (1048576 bytes)"},
      {"access_denied",
       {pending(), {200, R"({"error":"access_denied"})"}},
       "the request was cancelled on GitHub"},
      {"expired_token",
       {{200, R"({"error":"expired_token"})"}},
       "the code expired before it was approved; run the command again for a new one"},
      {"other code with description",
       {{200,
         R"({"error":"incorrect_client_credentials","error_description":"The client_id is not valid."})"}},
       "GitHub sign-in failed: The client_id is not valid. (incorrect_client_credentials)"},
      {"approved without a key",
       {{200, R"({"token_type":"bearer"})"}},
       "GitHub approved the sign-in but sent no key"},
      {"a key of the wrong kind",
       {{200, R"({"access_token":12345})"}},
       "GitHub sign-in returned unexpected data: (22 bytes)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGitHub gh;
    gh.Polls(tc.polls);
    FakeClock clock;
    auto t = loginFor(gh, clock).Wait(Context(), codeWith(899, 5));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), tc.want);
    // The exact comparison covers this already, unless someone edits an expected text to include a
    // secret.
    expectNoSecret(t.error().Text());
  }
}

// The nth sleep lasts 5n s, so the nth poll comes at 5n(n+1)/2 s: 855 s for n = 18 and 950 s for n
// = 19, which is past the 900 s lifetime.
TEST(DeviceLogin, SlowDownStormStillEndsAtTheDeadline) {
  FakeGitHub gh;
  // Far more replies than the 18 that are used, so the script cannot run out and turn into
  // pending.
  gh.Polls(std::vector<Reply>(200, slowDown()));
  FakeClock clock;
  auto t = loginFor(gh, clock).Wait(Context(), codeWith(900, 5));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find("the code expired"), std::string::npos);
  // Polls at 5, 15, 30, ... 855 s (5 s more each time), then 95 s more passes the deadline.
  EXPECT_EQ(gh.PollCount(), 18u);
  // Only 45 s were left at that point: the sleep is not shortened to fit the remaining lifetime.
  EXPECT_EQ(clock.sleeps.back(), 95);
}

// Lifetimes in the reply are relative, so the login has to turn them into points in time using its
// own clock.
TEST(DeviceLogin, ApprovalGivesExpiryTimesFromTheMomentOfApproval) {
  FakeGitHub gh;
  gh.Polls({pending(),
            {200, fmt::format(R"({{"access_token":"{}","expires_in":28800,"refresh_token":"{}",)"
                              R"("refresh_token_expires_in":15897600}})",
                              kKey, kRefresh)}});
  FakeClock clock;
  auto t = loginFor(gh, clock).Wait(Context(), codeWith(899, 5));
  ASSERT_TRUE(t) << t.error().Text();
  // Only sleeping moves the clock, so after the wait it still shows the moment of approval, 10 s
  // after the start. Times counted from the start of the wait would come out 10 s too early.
  const Time approvedAt = clock.now;
  EXPECT_EQ(t->RefreshToken, kRefresh);
  EXPECT_EQ(t->ExpiresAt, approvedAt + seconds(28800));
  EXPECT_EQ(t->RefreshExpiresAt, approvedAt + seconds(15897600));

  // The first script is used up by now, so this reply answers the next poll on the same server.
  gh.Polls({approved()});
  auto bare = loginFor(gh, clock).Wait(Context(), codeWith(899, 5));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->ExpiresAt);
  EXPECT_FALSE(bare->RefreshExpiresAt);
  Json j = Json::object();
  PutToken(j, *bare);
  // The whole text is compared: fields the token lacks are left out, not written as empty or null.
  EXPECT_EQ(DumpJson(j), fmt::format(R"({{"access_token":"{}"}})", kKey));
}

TEST(DeviceLogin, StartReplies) {
  // Longer than the 200 bytes an error text shows of a body.
  const std::string longBody(300, 'z');
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // empty: success
  };
  // Unlike a poll, a failed start shows the body itself, trimmed and cut to 200 bytes, since it
  // usually explains the failure. The exception is a body holding the device code, of which only
  // the size is shown. An error code counts as a failure even though it comes with status 200.
  const std::vector<Case> cases = {
      {"a code", {200, FakeGitHub::startBody()}, ""},
      {"no verification_uri",
       {200, fmt::format(R"({{"device_code":"{}","user_code":"A-B"}})", kDeviceSecret)},
       "GitHub sign-in returned no code"},
      {"an error code",
       {200, R"({"error":"device_flow_disabled"})"},
       "the QuorValith GitHub app does not allow device sign-in (Device Flow is off in its "
       "settings)"},
      {"400 shows the trimmed body",
       {400, "  bad request \n"},
       "GitHub sign-in: HTTP 400: bad request"},
      {"a long body is cut at 200 bytes",
       {502, longBody},
       "GitHub sign-in: HTTP 502: " + std::string(200, 'z') + "..."},
      {"HTML",
       {200, "<html>nope</html>"},
       "GitHub sign-in returned unexpected data: <html>nope</html>"},
      {"empty", {200, ""}, "GitHub sign-in returned unexpected data: "},
      {"a reply holding the device code that fails to decode shows only its size",
       {200, fmt::format(R"({{"device_code":"{}","interval":"5"}})", kDeviceSecret)},
       "GitHub sign-in returned unexpected data: (51 bytes)"},
      {"over 1 MiB",
       {200, std::string(2 << 20, 'x')},
       "GitHub sign-in returned unexpected data: " + std::string(200, 'x') + "..."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGitHub gh;
    gh.Start(tc.reply);
    FakeClock clock;
    auto c = loginFor(gh, clock).Start(Context());
    // One request in each case, so a 400 or 502 is not tried again.
    ASSERT_EQ(gh.Requests().size(), 1u);
    EXPECT_EQ(gh.Requests()[0].body, "client_id=Iv1.test-client");
    if (tc.want.empty()) {
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_EQ(c->DeviceCode, kDeviceSecret);
      EXPECT_EQ(c->UserCode, "WDJB-MJHT");
      EXPECT_EQ(c->VerificationURI, "https://github.com/login/device");
      EXPECT_EQ(c->ExpiresIn, 899);
      EXPECT_EQ(c->Interval, 5);
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
    expectNoSecret(c.error().Text());
  }
}

TEST(DeviceLogin, TransportFailureIsReturnedUnchanged) {
  FakeClock clock;
  FakeGitHub gh;
  DeviceLogin d = loginFor(gh, clock);
  // Replaces the fake server's address; the fake is there only because loginFor asks for one.
  d.Web = fmt::format("http://127.0.0.1:{}", testing::ClosedPort());
  auto c = d.Start(Context());
  ASSERT_FALSE(c);
  // The kind of the error has to survive, so that a caller can tell a failed connection from a
  // refused sign-in.
  EXPECT_TRUE(c.error().Is(helpers::ErrConnect)) << c.error().Text();
}

TEST(DeviceLogin, ReplyErrTexts) {
  struct Case {
    std::string code, description, want;
  };
  // Known codes have fixed texts and ignore the description, and both spellings of the expiry
  // share one text. An unknown code follows the description in brackets, or stands alone when
  // there is no description.
  for (const Case& tc : {
           Case{"access_denied", "", "the request was cancelled on GitHub"},
           Case{"access_denied", "ignored", "the request was cancelled on GitHub"},
           Case{"expired_token", "",
                "the code expired before it was approved; run the command again for a new one"},
           Case{"token_expired", "",
                "the code expired before it was approved; run the command again for a new one"},
           Case{"device_flow_disabled", "",
                "the QuorValith GitHub app does not allow device sign-in (Device Flow is off in "
                "its settings)"},
           Case{"unsupported_grant_type", "The grant type is wrong.",
                "GitHub sign-in failed: The grant type is wrong. (unsupported_grant_type)"},
           Case{"incorrect_device_code", "", "GitHub sign-in failed: incorrect_device_code"},
       }) {
    EXPECT_EQ(replyErr(tc.code, tc.description).Text(), tc.want) << tc.code;
  }
}

TEST(DeviceLogin, CancelEndsTheWaitWithTheCancellation) {
  FakeGitHub gh;
  FakeClock clock;
  Context ctx;
  // Cancelled before the wait begins, so the first sleep already fails and no poll is sent.
  ctx.Cancel();
  auto t = loginFor(gh, clock).Wait(ctx, codeWith(899, 5));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(helpers::ErrCanceled));
  EXPECT_EQ(gh.PollCount(), 0u);
}

TEST(DeviceLogin, CancelEndsARequestUnderWay) {
  testing::LoopbackServer srv;
  std::atomic<bool> release{false};
  srv.Server().Post("/login/oauth/access_token",
                    [&](const httplib::Request&, httplib::Response& res) {
                      // Holds the reply back for at most 600 x 50 ms = 30 s, so the handler ends
                      // even if the flag is never set.
                      for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(50ms);
                      res.set_content(R"({"error":"authorization_pending"})", "application/json");
                    });
  srv.Start();
  FakeClock clock;
  FakeGitHub unused;
  // The fake sleep returns at once, so the poll is on its way long before the cancel at 200 ms.
  DeviceLogin d = loginFor(unused, clock);
  d.Web = srv.URL();
  Context ctx;
  // The thread has its own copy of the context; copies share the cancellation, or the wait would
  // never learn of it.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto t = d.Wait(ctx, codeWith(899, 5));
  canceller.join();
  // Lets the handler leave its loop at the next 50 ms step instead of using up its 30 s.
  release = true;
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(helpers::ErrCanceled)) << t.error().Text();
}

TEST(SleepCtx, WaitsOrEndsOnCancel) {
  // A sleep of zero succeeds too.
  EXPECT_TRUE(sleepCtx(Context(), 0s));
  EXPECT_TRUE(sleepCtx(Context(), 20ms));

  Context ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  // An hour's sleep ends soon after the cancel (the generous limit is only a hang guard).
  const auto begin = std::chrono::steady_clock::now();
  auto s = sleepCtx(ctx, std::chrono::hours(1));
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(helpers::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(5));
}

// Unknown keys are skipped and a null counts as absent, even for the whole document. A known key
// with the wrong type fails the reply, as do a fraction where an integer belongs and a number too
// large for 64 bits.
TEST(DecodeReply, KindsAndUnknownKeys) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& tc : {Case{R"({"interval":5,"extra":[1,2],"scope":""})", true},
                         Case{R"({"error":null,"interval":null})", true}, Case{"null", true},
                         Case{R"({"interval":5.5})", false}, Case{R"({"interval":"5"})", false},
                         Case{R"({"error":7})", false}, Case{"[]", false}, Case{"\"x\"", false},
                         Case{R"({"expires_in":99999999999999999999})", false}}) {
    EXPECT_EQ(decodeReply(tc.body).has_value(), tc.ok) << tc.body;
  }
}

}  // namespace
}  // namespace qv::ghauth
