/*
 * Drives the HTTP client over real sockets against loopback servers, and checks the address and
 * form helpers directly, with no server. The shared fixture offers routes whose replies are sized,
 * delayed, redirected or broken off on purpose; a test picks a route, builds a client with the
 * options under study, and looks at the result or at the sentinel the error carries. Several tests
 * also rule out the sentinel nearest to the expected one. The agent version is shared by the whole
 * process, so a test that changes it has to put "dev" back.
 */
#include "helpers/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/loopback.h"

namespace qv::helpers {
namespace {

using qv::testing::LoopbackServer;

// A plain server with the routes the tests share.
class HttpTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no server state carries over. The routes are
  // registered before Start(), so no request can arrive ahead of its handler.
  void SetUp() override {
    auto& s = srv_.Server();
    // Echoes the headers as they arrived on the wire; an absent one reads as empty, so "auth="
    // with nothing after it means no Authorization was sent.
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("agent=" + req.get_header_value("User-Agent") +
                          " auth=" + req.get_header_value("Authorization"),
                      "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("posted:" + req.body, "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // The number in the path is the body size, and set_content announces it in Content-Length.
    s.Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    // The same bytes without a length, so only counting can find the size.
    s.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const size_t n = std::stoul(req.matches[1]);
      res.set_chunked_content_provider(
          "application/octet-stream", [n](size_t off, httplib::DataSink& sink) {
            // off is the count of bytes already sent: for n = 5001 the provider writes five pieces
            // of 1000 and one of 1, then is called with off = 5001 and ends the body.
            if (off >= n) {
              sink.done();
              return true;
            }
            const std::string part(std::min<size_t>(n - off, 1000), 'y');
            sink.write(part.data(), part.size());
            return true;
          });
    });
    // /hop/n takes exactly n redirects to reach "arrived". The target is a bare path, which the
    // client has to resolve against the current address.
    s.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    // Promises more than it sends, then hangs up.
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t off, size_t, httplib::DataSink& sink) {
                                 // The first call sends 9 of the 1000 promised bytes; the second
                                 // finds off = 9 and gives up, which drops the connection.
                                 if (off > 0) return false;
                                 return sink.write("only this", 9);
                               });
    });
    // /echo answers both methods with different text, so the final body shows which one the client
    // used: "agent=..." for a GET, "posted:x" had the POST been repeated.
    s.Post("/see-other",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      res.set_content("late", "text/plain");
    });
    srv_.Start();
  }

  LoopbackServer srv_;
};

TEST_F(HttpTest, GetAndPostCarryHeadersAndBody) {
  HttpClient c;
  auto r = c.Get(srv_.URL("/echo"), {{"User-Agent", "other/1.2"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "agent=other/1.2 auth=");
  EXPECT_EQ(r->Header("content-type"), "text/plain");

  auto p = c.Post(srv_.URL("/echo"), R"({"q":1})", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->body, R"(posted:{"q":1})");
}

TEST_F(HttpTest, StatusIsAResultAndStatusErrorKeepsTheCode) {
  auto r = HttpClient().Get(srv_.URL("/missing"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");

  // No request is made here, the address is mere text. StatusOf must find the code beneath the
  // layer that Wrap adds.
  const Error e = Wrap("download failed", StatusError("https://h/x.json", 404));
  EXPECT_EQ(e.Text(), "download failed: https://h/x.json: HTTP 404");
  EXPECT_TRUE(e.Is(ErrHTTPStatus));
  EXPECT_EQ(StatusOf(e), 404);
  EXPECT_EQ(StatusOf(Error("plain")), 0);
}

// The cap is inclusive: 5000 bytes pass and 5001 fail. /bytes gives its size away in the header,
// while /chunked has to be caught by counting.
TEST_F(HttpTest, BodyCapIsAnErrorNeverACut) {
  HttpOptions opt;
  opt.maxBody = 5000;
  HttpClient c(opt);
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& tc : {Case{"/bytes/5000", true}, Case{"/bytes/5001", false},
                         Case{"/chunked/5000", true}, Case{"/chunked/5001", false}}) {
    auto r = c.Get(srv_.URL(tc.path));
    if (tc.ok) {
      ASSERT_TRUE(r) << tc.path << ": " << r.error().Text();
      EXPECT_EQ(r->body.size(), 5000u) << tc.path;
    } else {
      ASSERT_FALSE(r) << tc.path;
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge)) << r.error().Text();
    }
  }
  // A request's own cap overrides the client's.
  HttpRequest req;
  req.url = srv_.URL("/bytes/100");
  // 99 is below the 100-byte body, while the client's 5000 would let it through, so the failure
  // can come only from the request's cap.
  req.maxBody = 99;
  auto r = c.Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
}

// A cut reply is a success with its status kept, and the cut flag alone tells it from a whole one:
// bodies of 5000 and 5001 bytes both give 5000, but just the second is marked.
TEST_F(HttpTest, BodyAboveTheCapIsCutWhenTheRequestAsks) {
  HttpClient c;
  struct Case {
    std::string path;
    size_t want;
    bool cut;
  };
  for (const Case& tc : {Case{"/bytes/5000", 5000, false}, Case{"/bytes/5001", 5000, true},
                         Case{"/bytes/200000", 5000, true}, Case{"/chunked/5001", 5000, true},
                         Case{"/chunked/12", 12, false}}) {
    HttpRequest req;
    req.url = srv_.URL(tc.path);
    req.maxBody = 5000;
    req.cutOverCap = true;
    auto r = c.Do(req);
    ASSERT_TRUE(r) << tc.path << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200) << tc.path;
    EXPECT_EQ(r->body.size(), tc.want) << tc.path;
    EXPECT_EQ(r->cut, tc.cut) << tc.path;
  }
}

TEST(FormEncode, EscapesLikeAFormBody) {
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"client_id", "Iv1.abc-_~"}, {"grant_type", "urn:x:y"}}),
            "client_id=Iv1.abc-_~&grant_type=urn%3Ax%3Ay");
  // A space becomes "+", so a literal plus has to be "%2B" to stay distinct. Escaping works on
  // bytes: the two UTF-8 bytes of one accented letter give two escapes.
  EXPECT_EQ(FormEncode({{"a b", "c&d=e/f+g"}, {"u", "\xc3\xa9"}}),
            "a+b=c%26d%3De%2Ff%2Bg&u=%C3%A9");
}

// With a limit of 3, /hop/3 uses up all three redirects and still arrives; /hop/4 would need a
// fourth.
TEST_F(HttpTest, RedirectsAreFollowedUpToTheLimit) {
  HttpOptions opt;
  opt.maxRedirects = 3;
  HttpClient c(opt);
  auto ok = c.Get(srv_.URL("/hop/3"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "arrived");
  EXPECT_EQ(ok->url, srv_.URL("/hop/0"));

  auto tooMany = c.Get(srv_.URL("/hop/4"));
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().Is(ErrRedirect)) << tooMany.error().Text();

  // 303 after a POST turns into a GET.
  auto seeOther = c.Post(srv_.URL("/see-other"), "x");
  ASSERT_TRUE(seeOther) << seeOther.error().Text();
  EXPECT_EQ(seeOther->body, "agent=quorvalith/dev auth=");
}

// Two servers listening at once cannot share both host and port, so this hop leaves the first
// address. The local server is destroyed before the fixture's, which its handler refers to.
TEST_F(HttpTest, RedirectToAnotherHostFollowsPolicyAndDropsCredentials) {
  LoopbackServer other;
  other.Server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv_.URL("/echo"));
  });
  other.Start();

  auto r = HttpClient().Get(other.URL("/away"), {{"Authorization", "Bearer secret"}});
  ASSERT_TRUE(r) << r.error().Text();
  // The hop is followed, yet the Authorization header given to the first address does not reach
  // the second.
  EXPECT_EQ(r->body, "agent=quorvalith/dev auth=");

  HttpOptions same;
  same.sameHostRedirects = true;
  auto refused = HttpClient(same).Get(other.URL("/away"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRedirect)) << refused.error().Text();
}

TEST_F(HttpTest, RedirectHookSeesEachTargetFirst) {
  static constexpr Sentinel ErrNoHop{"hop refused"};
  std::vector<std::pair<std::string, int>> seen;
  HttpOptions opt;
  // The hook allows /hop/1 with 0 redirects followed, then refuses /hop/0 with 1 followed, so
  // /hop/0 is never requested.
  opt.checkRedirect = [&](const std::string& target, int followed) -> Status {
    seen.emplace_back(target, followed);
    if (target.ends_with("/hop/0")) return Fail(Error(ErrNoHop, "hop refused: last one"));
    return {};
  };
  auto r = HttpClient(opt).Get(srv_.URL("/hop/2"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoHop));
  // The text names /hop/1, the address whose reply held the refused redirect, neither the starting
  // address nor the target.
  EXPECT_EQ(r.error().Text(), "GET " + srv_.URL("/hop/1") + ": hop refused: last one");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(srv_.URL("/hop/1"), 0));
  EXPECT_EQ(seen[1], std::make_pair(srv_.URL("/hop/0"), 1));
}

// The scheme is lower-cased but the host keeps its case, a named port is reported even when it is
// the scheme's default, and a user name without a password already counts as credentials.
TEST(HttpURL, SplitURLAndLoopbackHosts) {
  struct Case {
    std::string url, scheme, host, port;
    bool credentials;
  } cases[] = {
      {"https://Example.COM/latest.json", "https", "Example.COM", "", false},
      {"HTTP://127.0.0.1:8080/x?y=1", "http", "127.0.0.1", "8080", false},
      {"https://user:pw@example.com:443/", "https", "example.com", "443", true},
      {"https://user@example.com/", "https", "example.com", "", true},
      {"http://[::1]:9/", "http", "[::1]", "9", false},
      {"ftp://example.com/x", "ftp", "example.com", "", false},
  };
  for (const auto& c : cases) {
    auto p = SplitURL(c.url);
    ASSERT_TRUE(p) << c.url << ": " << p.error().Text();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->credentials, c.credentials) << c.url;
  }
  for (const char* bad : {"", "example.com/x", "https://", "::nope", "https://exa mple.com/"}) {
    auto p = SplitURL(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().Is(ErrBadURL)) << bad;
  }
  for (const char* host :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "[::1]", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // Names that merely begin with a loopback name or address must not pass, as they can resolve
  // anywhere.
  for (const char* host :
       {"", "10.0.0.1", "localhost.example.com", "127.0.0.1.example.com", "[::2]", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(HttpTls, CertificateFailureIsToldApartFromConnectionFailure) {
  LoopbackServer tls(true);
  tls.Server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  tls.Start();

  auto untrusted = HttpClient().Get(tls.URL("/x"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(ErrTLS)) << untrusted.error().Text();
  EXPECT_FALSE(untrusted.error().Is(ErrConnect));

  // The server and address stay the same and only the CA file changes, which pins the earlier
  // failure on trust in the certificate.
  HttpOptions trust;
  trust.caFile = tls.CertFile();
  auto trusted = HttpClient(trust).Get(tls.URL("/x"));
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(trusted->body, "secure");

  auto refused =
      HttpClient().Get("http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConnect)) << refused.error().Text();
  EXPECT_FALSE(refused.error().Is(ErrTLS));
}

// The plain server is declared first so that it outlives the TLS server, whose handler refers to
// it.
TEST(HttpTls, RedirectFromHttpsToPlainHttpIsRefused) {
  LoopbackServer plain;
  plain.Server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.Start();
  LoopbackServer tls(true);
  tls.Server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.URL("/x"));
  });
  tls.Start();

  HttpOptions trust;
  // Without this the handshake would fail with ErrTLS before the redirect was ever seen.
  trust.caFile = tls.CertFile();
  auto r = HttpClient(trust).Get(tls.URL("/down"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRedirect)) << r.error().Text();
}

// The handler holds its reply for 400 ms, four times the limit, so time runs out while the client
// is still waiting.
TEST_F(HttpTest, TimeLimitCoversTheWholeExchange) {
  HttpOptions opt;
  opt.timeout = std::chrono::milliseconds(100);
  auto r = HttpClient(opt).Get(srv_.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Text();
}

TEST(HttpCancel, HookEndsAnExchangeUnderWayAndOneNotStarted) {
  // These three are declared ahead of the server because its handler can still be waiting on them
  // after the client has given up.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer srv;
  srv.Server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  srv.Start();

  // Written by the helper thread while the client's hook reads it, hence atomic.
  std::atomic<bool> cancel{false};
  HttpRequest req;
  req.url = srv.URL("/hang");
  req.cancelled = [&] { return cancel.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  HttpOptions opt;
  // Longer than the handler's own 60-second wait, so neither limit can end the exchange before the
  // hook does.
  opt.timeout = std::chrono::seconds(120);
  auto r = HttpClient(opt).Do(req);
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the process. The handler is released ahead of the checks for a similar reason,
  // so that it does not sit out its wait.
  t.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Text();
  EXPECT_FALSE(r.error().Is(ErrTimeout));

  // The flag is still set, so the hook stops this one at the start. Had it reached /hang, the
  // handler would now answer "late" at once.
  auto again = HttpClient(opt).Do(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCanceled)) << again.error().Text();
}

// The status line and 9 bytes did arrive, which is what separates this from a failed connection.
TEST_F(HttpTest, BodyThatBreaksOffIsAReadFailure) {
  auto r = HttpClient().Get(srv_.URL("/short"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyRead)) << r.error().Text();
  EXPECT_FALSE(r.error().Is(ErrConnect));
}

// libcurl can itself handle ftp and file addresses, so the client has to enforce its own limit to
// http and https.
TEST_F(HttpTest, UnusableAddressesAreRefused) {
  for (const std::string url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto r = HttpClient().Get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(ErrBadURL)) << url << ": " << r.error().Text();
  }
}

TEST_F(HttpTest, SinkReceivesTheBodyAndCanStopIt) {
  std::string got;
  int64_t length = 0;
  HttpRequest req;
  req.url = srv_.URL("/bytes/3000");
  req.sink = [&](std::string_view chunk, int64_t cl) {
    // Appended, since the body may come in several pieces.
    got += chunk;
    length = cl;
    return true;
  };
  auto r = HttpClient().Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_EQ(length, 3000);
  EXPECT_TRUE(r->body.empty());

  // Stopping the transfer makes the exchange an error, not a shortened reply.
  req.sink = [](std::string_view, int64_t) { return false; };
  EXPECT_FALSE(HttpClient().Do(req));

  // A reply other than 2xx stays in the body for the caller to read.
  req.url = srv_.URL("/missing");
  // The request still holds the sink that returns false; a success here shows it was not called
  // for the 404.
  auto miss = HttpClient().Do(req);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->body, "nope");
}

// The edit sees the path alone, so ".sig" lands before "?x=1", and "%20" comes through without
// being decoded.
TEST(HttpURL, EditURLPathKeepsOrDropsQueryAndFragment) {
  const auto sig = [](const std::string& p) { return p + ".sig"; };
  struct Case {
    std::string in;
    bool dropQuery;
    std::string want;
  };
  for (const Case& tc : {
           Case{"https://h.example/iocs.json", false, "https://h.example/iocs.json.sig"},
           Case{"https://h.example/a/iocs.json?x=1#top", false,
                "https://h.example/a/iocs.json.sig?x=1#top"},
           Case{"http://127.0.0.1:8080/a%20b/iocs.json", false,
                "http://127.0.0.1:8080/a%20b/iocs.json.sig"},
           Case{"https://h.example/a/iocs.json?x=1#top", true, "https://h.example/a/iocs.json.sig"},
       }) {
    auto got = EditURLPath(tc.in, sig, tc.dropQuery);
    ASSERT_TRUE(got) << tc.in << ": " << got.error().Text();
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  // The ftp address is refused here, although SplitURL accepts that scheme.
  for (const std::string bad : {"", "iocs.json", "ftp://h/x"}) {
    auto got = EditURLPath(bad, sig);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrBadURL)) << bad;
  }
}

TEST_F(HttpTest, UserAgentCarriesTheProgramVersion) {
  EXPECT_EQ(UserAgent(), "quorvalith/dev");
  SetAgentVersion("2.4.1");
  auto r = HttpClient().Get(srv_.URL("/echo"));
  // Restored before the first ASSERT that could leave the test early; otherwise tests expecting
  // "quorvalith/dev" would fail after it.
  SetAgentVersion("dev");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "agent=quorvalith/2.4.1 auth=");
}

}  // namespace
}  // namespace qv::helpers
