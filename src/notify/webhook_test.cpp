#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "findings/explain.h"
#include "notify/notify.h"
#include "testing/loopback.h"

namespace qv::notify {
namespace {

using findings::Finding;
using findings::Severity;
using testing::LoopbackServer;

size_t runes(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(utf8::Decode(s, i).size)) ++n;
  return n;
}

const std::string kNotice =
    "\n... shortened; the full alert is in alerts.log (quorvalith alerts)```";

TEST(ShortBlock, FitsOrIsCutToTheLimit) {
  EXPECT_EQ(internal::shortBlock("*T* on `h`\n", "hello", 2000), "*T* on `h`\n```hello```");
  const std::string head = "*T* on `h`\n";
  for (const std::string unit : {"x", "\u00e9"}) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += unit;
    const std::string v = internal::shortBlock(head, text, 40000);
    EXPECT_EQ(runes(v), 40000u) << unit;
    EXPECT_TRUE(v.ends_with(kNotice)) << unit;
    EXPECT_EQ(runes(internal::shortBlock(head, text, 2000)), 2000u) << unit;
  }
  // A head longer than the limit keeps none of the text.
  EXPECT_EQ(internal::shortBlock(std::string(100, 'h'), "text", 50),
            std::string(100, 'h') + "```" + kNotice);
}

TEST(WebhookPayload, KeysAndTexts) {
  Finding f;
  f.Severity = Severity::Critical;
  f.Category = "config_injection";
  f.Title = "Loader";
  f.Path = "/p/index.js";
  f.Action = "quarantined to /q/1";
  Json j = internal::webhookPayload("Threats found - actions taken", "LINE\nreason", {f}, "scan",
                                    "devbox", "Linux 6.1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "context", "findings", "host", "platform",
                                            "reasons", "text"}));
  const std::string message = "LINE\nreason\nwhy: " + reason(f);
  EXPECT_EQ(j["text"],
            "*Threats found - actions taken* on `devbox` (Linux 6.1)\n```" + message + "```");
  EXPECT_EQ(j["content"].get<std::string>().substr(0, 49),
            "**Threats found - actions taken** on `devbox`\n```");
  EXPECT_EQ(j["context"], "scan");
  EXPECT_EQ(j["host"], "devbox");
  EXPECT_EQ(j["platform"], "Linux 6.1");
  EXPECT_EQ(j["findings"][0], findings::ToJson(f));
  Json r = Json::object();
  r["title"] = "Loader";
  r["path"] = "/p/index.js";
  r["severity"] = "CRITICAL";
  r["why"] = findings::Why(f);
  r["response"] = findings::WhyAction(f);
  EXPECT_EQ(j["reasons"][0], r);
}

TEST(WebhookPayload, FiveWhyLinesAtMost) {
  std::vector<Finding> batch(7);
  for (auto& f : batch) f.Title = "t";
  Json j = internal::webhookPayload("T", "B", batch, "scan", "h", "p");
  const std::string text = j["text"];
  size_t n = 0;
  for (size_t at = text.find("why: "); at != std::string::npos; at = text.find("why: ", at + 1))
    ++n;
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(j["reasons"].size(), 7u);
}

TEST(StatusLine, CodeAndPhrase) {
  EXPECT_EQ(internal::statusLine(404), "404 Not Found");
  EXPECT_EQ(internal::statusLine(500), "500 Internal Server Error");
  EXPECT_EQ(internal::statusLine(599), "599");
}

struct Received {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string contentType;
  std::string agent;
};

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.OS = "linux";
    info_.Hostname = "devbox";
    n_ = New(info_, &cfg_, home_.DataDir().string());
    n_.Notice = [](const std::string&, const std::string&) { return Status{}; };
    n_.Logf = [this](const std::string& m) { logged_.push_back(m); };
    n_.WebhookLimit = std::chrono::milliseconds(2000);
  }

  void serve(LoopbackServer& srv, int status) {
    srv.Server().Post("/hook", [this, status](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(got_.mu);
      got_.bodies.push_back(req.body);
      got_.contentType = req.get_header_value("Content-Type");
      got_.agent = req.get_header_value("User-Agent");
      res.status = status;
      res.set_content(std::string(2 * 1024 * 1024, 'r'), "text/plain");
    });
    srv.Start();
  }

  testing::TempHome home_;
  platform::Info info_;
  config::Config cfg_;
  Notifier n_;
  std::vector<std::string> logged_;
  Received got_;
};

TEST_F(WebhookTest, LoopbackReceiverGetsTheRedactedPayload) {
  LoopbackServer srv;
  serve(srv, 200);
  cfg_.WebhookURL = srv.URL("/hook?key=abc");

  const std::string gh = "gh" + std::string("p_") + std::string(36, 'A');
  const std::string npm = "np" + std::string("m_") + std::string(36, 'B');
  const std::string password = "hunter2" + std::string("pass");
  Finding f;
  f.Severity = Severity::Critical;
  f.Category = "malicious_process";
  f.Title = "Stealer process";
  f.Details = "env holds " + npm;
  f.Meta.Cmd = "node steal.js --token-file x " + gh;
  f.Meta.Evidence = {"https://bob:" + password + "@example.com/r.git"};
  n_.Alert({f}, "scan");

  EXPECT_TRUE(logged_.empty()) << logged_.front();
  ASSERT_EQ(got_.bodies.size(), 1u);
  const std::string& body = got_.bodies[0];
  EXPECT_EQ(got_.contentType, "application/json");
  EXPECT_EQ(got_.agent, "quorvalith");
  for (const std::string& secret : {gh, npm, password}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  auto j = ParseJson(body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["findings"][0]["meta"]["cmd"], "node steal.js --token-file x <redacted>");
  EXPECT_EQ((*j)["findings"][0]["details"], "env holds <redacted>");
  EXPECT_EQ((*j)["findings"][0]["meta"]["evidence"][0], "https://<redacted>@example.com/r.git");
  EXPECT_EQ((*j)["host"], "devbox");
  EXPECT_EQ((*j)["context"], "scan");
}

TEST_F(WebhookTest, ErrorStatusNamesOnlyTheHost) {
  LoopbackServer srv;
  serve(srv, 500);
  cfg_.WebhookURL = srv.URL("/hook?secret=s3cr3t");
  n_.Alert({Finding{Severity::High, "c", "t"}}, "scan");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], "webhook not sent: 127.0.0.1:" + std::to_string(srv.Port()) +
                            " answered 500 Internal Server Error");
}

TEST_F(WebhookTest, ReceiverThatNeverAnswersIsAbandonedAtTheLimit) {
  // A listening socket whose connections nobody reads or answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string label = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  cfg_.WebhookURL = "http://" + label + "/hook";
  n_.WebhookLimit = std::chrono::milliseconds(300);
  auto st = n_.Webhook("T", "B", {Finding{Severity::High, "c", "t"}}, "scan");
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "webhook not sent: " + label + " could not be reached");
}

TEST_F(WebhookTest, RedirectToAnotherHostIsNotFollowed) {
  LoopbackServer other;
  serve(other, 200);
  LoopbackServer first;
  const std::string elsewhere = "http://localhost:" + std::to_string(other.Port()) + "/hook";
  first.Server().Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere, 307);
  });
  first.Start();
  cfg_.WebhookURL = first.URL("/hook");
  auto st = n_.Webhook("T", "B", {Finding{Severity::High, "c", "t"}}, "scan");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "webhook not sent: 127.0.0.1:" + std::to_string(first.Port()) +
                                   " could not be reached");
  EXPECT_TRUE(got_.bodies.empty());
}

TEST_F(WebhookTest, RefusedAddressSendsNothing) {
  cfg_.WebhookURL = "ftp://example.com/x";
  auto st = n_.Webhook("T", "B", {Finding{}}, "scan");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "webhook not sent: the address must start with https://");
}

}  // namespace
}  // namespace qv::notify
