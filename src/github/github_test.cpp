#include "github/github.h"

#include <gtest/gtest.h>

#include <mutex>

#include "github/url.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace qv::github {
namespace {

using namespace std::chrono_literals;
using qv::testing::LoopbackServer;

const char* kToken = "ghp_FAKEtoken0123456789abcdefABCDEF";

std::string repoJSON(const std::string& full, bool push, bool admin) {
  const std::string owner = full.substr(0, full.find('/'));
  const std::string name = full.substr(full.find('/') + 1);
  return fmt::format(
      R"({{"full_name":"{}","name":"{}","owner":{{"login":"{}","id":1}},"default_branch":"main",)"
      R"("clone_url":"https://example.test/{}.git","html_url":"https://example.test/{}",)"
      R"("private":false,"fork":false,"archived":false,"extra":[1,2],)"
      R"("permissions":{{"push":{},"admin":{}}}}})",
      full, name, owner, full, full, push ? "true" : "false", admin ? "true" : "false");
}

// A fake GitHub API that records what it was asked.
class FakeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.Server();
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> h;
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
        auth_.push_back(req.get_header_value("Authorization"));
        headers_ = {req.get_header_value("Accept"), req.get_header_value("X-GitHub-Api-Version"),
                    req.get_header_value("User-Agent")};
        auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
        res.set_content(R"({"message":"Not Found"})", "application/json");
      }
    });
    srv_.Start();
  }

  void route(const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(h);
  }
  void reply(const std::string& path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    route(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    });
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  Client client(std::string token = kToken) {
    Client c = New(std::move(token), srv_.URL("/api/"));
    c.Now = [this] { return now_; };
    c.Sleep = [this](const Context&, std::chrono::nanoseconds d) { sleeps_.push_back(d); };
    return c;
  }

  LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> routes_;
  std::vector<std::string> targets_, auth_, headers_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  Clock::time_point now_ = Clock::time_point(1'800'000'000s);
  Context ctx_;
};

TEST(New, BaseDefaultsToThePublicAPIAndLosesTrailingSlashes) {
  EXPECT_EQ(New("", "").API, PublicAPI);
  EXPECT_EQ(New("", "https://ghe.example/api/v3//").API, "https://ghe.example/api/v3");
  EXPECT_EQ(New("t", "").Token, "t");
}

TEST_F(FakeAPI, ViewerSendsTheFixedHeadersAndTheTokenOnlyWhenSet) {
  reply("/api/user", 200, R"({"login":"octo","id":7})");
  auto login = client().Viewer(ctx_);
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(*login, "octo");
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/user"});
  EXPECT_EQ(auth_.back(), std::string("Bearer ") + kToken);
  EXPECT_EQ(headers_,
            (std::vector<std::string>{"application/vnd.github+json", "2022-11-28", "quorvalith"}));
  ASSERT_TRUE(client("").Viewer(ctx_));
  EXPECT_EQ(auth_.back(), "");
}

TEST_F(FakeAPI, StatusTexts) {
  const std::string body250 = "  " + std::string(250, 'e') + "\n";
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // "{url}" stands for the address
  } cases[] = {
      {401, "{}", {}, "GitHub rejected the token (401). Check that it is valid and not expired"},
      {404, "{}", {}, "not found (404): {url}. The token may lack access to it"},
      {500, body250, {}, "GitHub API {url}: HTTP 500: " + std::string(200, 'e') + "..."},
      {204, "", {}, "GitHub API {url}: HTTP 204: "},
      {403, " no ", {}, "GitHub API {url}: HTTP 403: no"},
      {403, "x", {{"X-RateLimit-Remaining", "1"}}, "GitHub API {url}: HTTP 403: x"},
      {429, "y", {{"X-RateLimit-Remaining", "01"}}, "GitHub API {url}: HTTP 429: y"},
  };
  const std::string url = srv_.URL("/api/user");
  for (const auto& c : cases) {
    reply("/api/user", c.status, c.body, c.headers);
    auto r = client().Viewer(ctx_);
    ASSERT_FALSE(r) << c.status;
    std::string want = c.want;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(FakeAPI, RateLimitIsWaitedOutOnceWithinFifteenMinutes) {
  qv::testing::LocalTimeUTC utc;
  int calls = 0;
  int64_t resetIn = 0;
  bool limitTwice = false;
  route("/api/user", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 1 || limitTwice) {
      res.status = 403;
      res.set_header("X-RateLimit-Remaining", "0");
      res.set_header("X-RateLimit-Reset", std::to_string(1'800'000'000 + resetIn));
      res.set_content("limited", "text/plain");
      return;
    }
    res.set_content(R"({"login":"octo"})", "application/json");
  });
  struct Case {
    int64_t in;
    bool twice;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::string err;  // empty: success
  } cases[] = {
      {600, false, {601s}, ""},
      {0, false, {1s}, ""},
      {899, false, {900s}, ""},
      {600, true, {601s}, "GitHub API " + srv_.URL("/api/user") + ": HTTP 403: limited"},
      // 1800000900 is 08:15:00 UTC; 1799999990 is 07:59:50.
      {900, false, {}, "GitHub API rate limit exhausted; try again after 8:15AM"},
      {-10, false, {}, "GitHub API rate limit exhausted; try again after 7:59AM"},
  };
  for (const auto& c : cases) {
    calls = 0;
    resetIn = c.in;
    limitTwice = c.twice;
    sleeps_.clear();
    auto r = client().Viewer(ctx_);
    EXPECT_EQ(sleeps_, c.sleeps) << c.in;
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(calls, 2);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // A reset header that does not read counts as the epoch: long past.
  route("/api/user", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("X-RateLimit-Remaining", "0");
    res.set_header("X-RateLimit-Reset", "soon");
  });
  auto r = client().Viewer(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GitHub API rate limit exhausted; try again after 12:00AM");
}

TEST_F(FakeAPI, CancellingEndsTheRateLimitWaitAndTheRetry) {
  reply("/api/user", 403, "limited",
        {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(1'800'000'600)}});
  Client c = client();
  c.Sleep = New("", "").Sleep;  // the real wait
  std::thread t([this] {
    std::this_thread::sleep_for(50ms);
    ctx_.Cancel();
  });
  auto r = c.Viewer(ctx_);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(helpers::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(FakeAPI, BadJSONIsUnexpected) {
  const std::string url = srv_.URL("/api/user");
  struct Case {
    std::string body, wantPrefix;
  } cases[] = {
      {"{\"login\":", "GitHub returned unexpected JSON for " + url + ": "},
      {R"({"login":5})", "GitHub returned unexpected JSON for " + url +
                             R"(: json: cannot read number into "login" of type string)"},
      {"[1]", "GitHub returned unexpected JSON for " + url + ": json: cannot read array"},
      {std::string(600, '[') + std::string(600, ']'),
       "GitHub returned unexpected JSON for " + url + ": "},
      // Over the 32 MiB cap: never read whole, never decoded.
      {"{\"login\":\"" + std::string(MaxBody, 'a') + "\"}",
       "GitHub returned unexpected JSON for " + url + ": "},
  };
  for (const auto& c : cases) {
    reply("/api/user", 200, c.body);
    auto r = client().Viewer(ctx_);
    ASSERT_FALSE(r) << c.body.substr(0, 40);
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << r.error().Text().substr(0, 300);
  }
  // The status of an over-cap reply still decides.
  reply("/api/user", 404, std::string(MaxBody + 10, 'x'));
  auto missing = client().Viewer(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("not found (404): " + url))
      << missing.error().Text().substr(0, 300);
  reply("/api/user", 200, "null");
  auto empty = client().Viewer(ctx_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

TEST(NextLink, FindsTheNextRelation) {
  struct Case {
    std::string header, want;
  } cases[] = {
      {R"(<https://a/x?page=1>; rel="prev", <https://a/x?page=3>; rel="next")",
       "https://a/x?page=3"},
      {R"(<https://a/x?page=2>;rel="next", <https://a/x?page=9>; rel="last")",
       "https://a/x?page=2"},
      {R"(<https://a/x?page=1>; rel="prev", <https://a/x?page=1>; rel="first")", ""},
      {"", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nextLink(c.header), c.want) << c.header;
}

TEST(Trunc, TrimsAndCutsAtTwoHundredBytes) {
  EXPECT_EQ(trunc("  short \n"), "short");
  EXPECT_EQ(trunc(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(trunc(std::string(250, 'b')), std::string(200, 'b') + "...");
}

TEST(ResetClock, TwelveHourWithoutLeadingZero) {
  qv::testing::LocalTimeUTC utc;
  struct Case {
    int64_t unix;
    std::string want;
  } cases[] = {{15 * 3600 + 15 * 60, "3:15PM"},
               {5 * 60, "12:05AM"},
               {12 * 3600, "12:00PM"},
               {11 * 3600 + 59 * 60 + 59, "11:59AM"}};
  for (const auto& c : cases) {
    EXPECT_EQ(resetClock(Clock::time_point(std::chrono::seconds(c.unix))), c.want);
  }
}

TEST_F(FakeAPI, ListReposFollowsPagesKeepsPushableOnesOnce) {
  const std::string page2 = srv_.URL("/api/user/repos?page=2");
  route("/api/user/repos", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("page") == "2") {
      res.set_header("Link", "<" + srv_.URL("/api/user/repos?page=1") + ">; rel=\"prev\"");
      res.set_content("[" + repoJSON("o/b", true, false) + "," + repoJSON("o/c", true, false) + "]",
                      "application/json");
      return;
    }
    res.set_header("Link", "<" + page2 + ">; rel=\"next\"");
    res.set_content("[" + repoJSON("o/b", true, false) + "," + repoJSON("o/admin", false, true) +
                        "," + repoJSON("o/read", false, false) + "," +
                        R"({"full_name":"o/noperm","name":"noperm"}])",
                    "application/json");
  });
  auto r = client().ListRepos(ctx_);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> names;
  for (const auto& x : *r) names.push_back(x.FullName);
  EXPECT_EQ(names, (std::vector<std::string>{"o/b", "o/admin", "o/c"}));
  EXPECT_EQ((*r)[0].Owner, "o");
  EXPECT_EQ((*r)[0].CloneURL, "https://example.test/o/b.git");
  EXPECT_TRUE((*r)[1].Push);
  EXPECT_EQ(targets().front(),
            "/api/user/repos?affiliation=owner%2Ccollaborator%2Corganization_member&direction=asc"
            "&per_page=100&sort=full_name");
  EXPECT_EQ(targets().back(), "/api/user/repos?page=2");
}

TEST_F(FakeAPI, ListingEndsOnAnErrorAndNeverFollowsANextPageElsewhere) {
  LoopbackServer elsewhere;
  bool reached = false;
  elsewhere.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("[]", "application/json");
  });
  elsewhere.Start();
  route("/api/users/some one/repos", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", "<" + elsewhere.URL("/steal") + ">; rel=\"next\"");
    res.set_content("[" + repoJSON("some one/a", false, false) + "]", "application/json");
  });
  reply("/api/user/repos", 200, "[" + repoJSON("o/a", true, false) + "]",
        {{"Link", "<" + elsewhere.URL("/steal") + ">; rel=\"next\""}});

  auto [pub, err] = client("").PublicRepos(ctx_, "some one");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("outside " + srv_.URL("/api")), std::string::npos) << err->Text();
  ASSERT_EQ(pub.size(), 1u);  // what was read before the error
  EXPECT_FALSE(pub[0].Push);
  EXPECT_EQ(targets().back(),
            "/api/users/some%20one/repos?direction=asc&per_page=100&sort=full_name&type=owner");
  EXPECT_EQ(auth_.back(), "");

  auto list = client().ListRepos(ctx_);
  EXPECT_FALSE(list);
  EXPECT_FALSE(reached);

  // A page of another kind ends the listing with the unexpected-JSON text.
  reply("/api/user/repos", 200, R"({"message":"x"})");
  auto bad = client().ListRepos(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("GitHub returned unexpected JSON for "))
      << bad.error().Text();
}

TEST_F(FakeAPI, TheTokenNeverFollowsARedirectToAnotherPort) {
  LoopbackServer other;
  std::string otherAuth = "unset";
  other.Server().Get("/user", [&](const httplib::Request& req, httplib::Response& res) {
    otherAuth = req.get_header_value("Authorization");
    res.set_content(R"({"login":"moved"})", "application/json");
  });
  other.Start();
  route("/api/user", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL("/user"), 307);
  });
  auto r = client().Viewer(ctx_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "moved");
  EXPECT_EQ(otherAuth, "");
  EXPECT_EQ(auth_.back(), std::string("Bearer ") + kToken);
}

TEST_F(FakeAPI, GetRepoChecksTheNameAndEscapesItsParts) {
  for (const std::string bad : {"noslash", "/name", "owner/", "a/b/c", ""}) {
    auto r = client().GetRepo(ctx_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "repository must be owner/name, got \"" + bad + "\"");
  }
  EXPECT_TRUE(targets().empty());
  route("/api/repos/o w?n/r#1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(repoJSON("o w?n/r#1", true, false), "application/json");
  });
  auto r = client().GetRepo(ctx_, "o w?n/r#1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->FullName, "o w?n/r#1");
  EXPECT_EQ(targets().back(), "/api/repos/o%20w%3Fn/r%231");
  auto missing = client().GetRepo(ctx_, "o/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "not found (404): " + srv_.URL("/api/repos/o/gone") +
                                        ". The token may lack access to it");
}

TEST(Bases, HTTPSOrLoopbackHTTP) {
  for (const char* ok :
       {"https://api.github.com", "https://ghe.example/api/v3", "http://127.0.0.1:8080",
        "http://localhost:1/api", "http://[::1]:9", "http://127.1.2.3", "HTTPS://API.GITHUB.COM"}) {
    EXPECT_TRUE(CheckBase(ok)) << ok;
  }
  for (const char* bad :
       {"http://api.github.com", "http://127.0.0.1.evil.example", "http://10.0.0.1",
        "ftp://127.0.0.1", "api.github.com", "", "https://", "http://127.0.0.1@evil.example/"}) {
    EXPECT_FALSE(CheckBase(bad)) << bad;
  }
  EXPECT_EQ(HostOf("https://api.github.com/x"), "api.github.com");
  EXPECT_EQ(HostOf("http://127.0.0.1:8080/api"), "127.0.0.1:8080");
  EXPECT_EQ(HostOf("not an address"), "");
  EXPECT_TRUE(SameOrigin("https://a.example/x?page=2", "https://A.example:443/"));
  EXPECT_FALSE(SameOrigin("http://a.example/x", "https://a.example/x"));
  EXPECT_FALSE(SameOrigin("https://a.example:444/x", "https://a.example/x"));
  EXPECT_EQ(PathSegment("a b/c?d#e~f.g-h_i@j:k"), "a%20b%2Fc%3Fd%23e~f.g-h_i@j:k");
}

}  // namespace
}  // namespace qv::github
