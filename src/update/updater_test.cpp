#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "helpers/helpers.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"
#include "trust/test_keys.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using qv::testing::LoopbackServer;
using qv::testing::ReadFile;

constexpr int64_t kSwapTime = 1'800'000'000;

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }
std::string reports(const std::string& version) {
  return script("echo \"QuorValith " + version + " (linux/amd64)\"");
}

// Serves release files from a map and the feed at /feed.json.
class ReleaseServer {
 public:
  ReleaseServer() {
    // An executable one byte over the cap, announced by its length and never built.
    srv_.Server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kMaxExecutable + 1, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, 'z');
                                 return sink.write(block.data(), block.size());
                               });
    });
    srv_.Server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      accept_[req.path] = req.get_header_value("Accept");
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    srv_.Start();
  }
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  std::string Accept(const std::string& path) {
    std::lock_guard lock(mu_);
    return accept_[path];
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> accept_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (dir_.Path() / "install" / "quorvalith").string();
    dir_.Write("install/quorvalith", reports("1.2.0"));
    fs::permissions(exe_, fs::perms(0755));
    u_.DataDir = home_.DataDir().string();
    u_.Current = "1.2.0";
    u_.Exe = exe_;
    u_.APIURL = server_.URL("/feed.json");
    u_.Keys = {key_.PublicBase64()};
    u_.GOOS = "linux";
    u_.GOARCH = "amd64";
    u_.Log = [this](const std::string& m) { logs_.push_back(m); };
    u_.Now = [this] { return now_; };
  }

  // Publishes release version with the given executable; the checksums name the release
  // marker (markerVersion, default the release's) and are signed with signer.
  Release Publish(const std::string& version, const std::string& exe,
                  std::string markerVersion = "", const trust::testing::KeyPair* signer = nullptr,
                  std::string served = "") {
    if (markerVersion.empty()) markerVersion = version;
    if (signer == nullptr) signer = &key_;
    const std::string sums = helpers::SHA256Hex(exe) + "  quorvalith-linux-amd64\n" +
                             helpers::SHA256Hex("other") + "  quorvalith-linux-arm64\n" +
                             "0 release-v" + markerVersion + "\n";
    const std::string base = "/v" + version + "/";
    server_.Put(base + "quorvalith-linux-amd64", served.empty() ? exe : served);
    server_.Put(base + "checksums.txt", sums);
    server_.Put(base + "checksums.txt.sig", signer->SignBase64(sums));
    Release r;
    r.Tag = "v" + version;
    for (const std::string name :
         {"quorvalith-linux-amd64", "checksums.txt", "checksums.txt.sig"}) {
      r.Assets.push_back({name, server_.URL(base + name), 0});
    }
    r.Assets[0].Size = static_cast<int64_t>(exe.size());
    return r;
  }

  void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(ReadFile(exe_), reports("1.2.0")) << what;
    EXPECT_FALSE(fs::exists(exe_ + ".old")) << what;
    EXPECT_FALSE(fs::exists(dir_.Path() / "install" / "update")) << what;
    EXPECT_TRUE(u_.LoadState().Version.empty()) << what;
  }

  qv::testing::TempHome home_;
  qv::testing::TempDir dir_;
  trust::testing::KeyPair key_;
  trust::testing::KeyPair stranger_;
  ReleaseServer server_;
  std::string exe_;
  Updater u_;
  std::vector<std::string> logs_;
  int64_t now_ = kSwapTime;
};

TEST_F(UpdaterTest, ApplyVerifiesSelfTestsAndSwaps) {
  const Release r = Publish("1.3.0", reports("1.3.0"));
  std::vector<std::pair<int64_t, int64_t>> progress;
  u_.Progress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };

  auto ok = u_.Apply(r);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ReadFile(exe_), reports("1.3.0"));
  EXPECT_EQ(ReadFile(exe_ + ".old"), reports("1.2.0"));
  EXPECT_FALSE(fs::exists(dir_.Path() / "install" / "update"));
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  const int64_t size = static_cast<int64_t>(reports("1.3.0").size());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  EXPECT_EQ(server_.Accept("/v1.3.0/checksums.txt"), "application/octet-stream");

  const State st = u_.LoadState();
  EXPECT_EQ(st.Version, "1.3.0");
  EXPECT_EQ(st.Previous, "1.2.0");
  EXPECT_EQ(st.Time, kSwapTime);
  EXPECT_EQ(st.Starts, 0);
  EXPECT_FALSE(st.Confirmed);
  EXPECT_EQ(logs_, std::vector<std::string>{"update: installed 1.3.0 (was 1.2.0)"});
  struct stat sst {};
  ASSERT_EQ(::stat((home_.DataDir() / "update-state.json").c_str(), &sst), 0);
  EXPECT_EQ(sst.st_mode & 0777, 0600u);
}

TEST_F(UpdaterTest, ApplyRefusesAndLeavesTheRunningExecutable) {
  const std::string good = reports("1.3.0");
  std::string flipped = good;
  flipped[12] ^= 0x01;
  struct Case {
    std::string name;
    std::function<Release()> make;
    std::string want;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"not newer", [&] { return Publish("1.2.0", reports("1.2.0")); },
       "1.2.0 is not newer than 1.2.0"},
      {"withdrawn", [&] { return Publish("6.0.0", reports("6.0.0")); }, "6.0.0 is withdrawn"},
      {"asset missing",
       [&] {
         Release r = Publish("1.3.0", good);
         r.Assets.erase(r.Assets.begin() + 2);
         return r;
       },
       "release v1.3.0 lacks quorvalith-linux-amd64, checksums.txt or checksums.txt.sig"},
      {"flipped byte", [&] { return Publish("1.3.0", good, "", nullptr, flipped); },
       "quorvalith-linux-amd64 SHA-256 mismatch (got " + helpers::SHA256Hex(flipped) + ", want " +
           helpers::SHA256Hex(good) + ")"},
      {"truncated", [&] { return Publish("1.3.0", good, "", nullptr, good.substr(0, 20)); },
       "quorvalith-linux-amd64 SHA-256 mismatch"},
      {"another key", [&] { return Publish("1.3.0", good, "", &stranger_); },
       "checksums.txt signature does not match any trusted key"},
      {"older signed checksums", [&] { return Publish("1.3.0", good, "1.2.5"); },
       "checksums.txt is not for version 1.3.0: checksums.txt has no entry for release-v1.3.0"},
      {"tampered checksums",
       [&] {
         Release r = Publish("1.3.0", good);
         server_.Put("/v1.3.0/checksums.txt",
                     helpers::SHA256Hex("evil") + "  quorvalith-linux-amd64\n0 release-v1.3.0\n");
         return r;
       },
       "checksums.txt signature does not match any trusted key"},
      {"asset not found",
       [&] {
         Release r = Publish("1.3.0", good);
         server_.Remove("/v1.3.0/quorvalith-linux-amd64");
         return r;
       },
       "download: " + server_.URL("/v1.3.0/quorvalith-linux-amd64") + ": HTTP 404"},
      {"too large",
       [&] {
         Release r = Publish("1.3.0", good);
         r.Assets[0].URL = server_.URL("/huge");
         return r;
       },
       "download: quorvalith-linux-amd64 is larger than 209715200 bytes"},
      {"reports another version", [&] { return Publish("1.3.0", reports("1.2.9")); },
       "new binary failed its self-test (<nil>): QuorValith 1.2.9 (linux/amd64)"},
      {"crashes", [&] { return Publish("1.3.0", script("kill -SEGV $$")); },
       "new binary failed its self-test (killed, crashed or timed out): "},
      {"fails", [&] { return Publish("1.3.0", script("echo broken >&2; exit 3")); },
       "new binary failed its self-test (exit status 3): broken"},
      {"hangs", [&] { return Publish("1.3.0", script("sleep 20")); },
       "new binary failed its self-test (killed, crashed or timed out): "},
  };
  u_.SelfTestLimit = std::chrono::milliseconds(300);
  for (const Case& tc : cases) {
    auto s = u_.Apply(tc.make());
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().Text().substr(0, tc.want.size()), tc.want)
        << tc.name << ": " << s.error().Text();
    ExpectUntouched(tc.name);
  }

  u_.Keys.clear();
  auto noKey = u_.Apply(Publish("1.3.0", good));
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(), "no signing key is built into this version; refusing to update");
  ExpectUntouched("no key");
}

TEST_F(UpdaterTest, CheckPicksTheNewestEligibleRelease) {
  EXPECT_EQ(server_.Accept("/feed.json"), "");
  auto none = u_.Check();
  ASSERT_TRUE(none) << none.error().Text();  // 404: no release, no error
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server_.Accept("/feed.json"), "application/vnd.github+json");

  server_.Put("/feed.json", R"([{"tag_name":"v1.5.0-rc.1","prerelease":true},
                                {"tag_name":"v1.4.0"},{"tag_name":"v1.3.0"}])");
  auto stable = u_.Check();
  ASSERT_TRUE(stable && stable->has_value());
  EXPECT_EQ((*stable)->Tag, "v1.4.0");

  u_.Channel = "beta";
  auto beta = u_.Check();
  ASSERT_TRUE(beta && beta->has_value());
  EXPECT_EQ((*beta)->Tag, "v1.5.0-rc.1");

  State st;
  st.Failed = {"1.5.0-rc.1", "1.4.0"};
  ASSERT_TRUE(u_.saveState(st));
  auto afterFailures = u_.Check();
  ASSERT_TRUE(afterFailures && afterFailures->has_value());
  EXPECT_EQ((*afterFailures)->Tag, "v1.3.0");

  server_.Put("/feed.json", "<html>");
  auto broken = u_.Check();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text().rfind("releases API: ", 0), 0u);

  server_.Remove("/feed.json");
  u_.APIURL = "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()) + "/feed.json";
  auto down = u_.Check();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(helpers::ErrConnect)) << down.error().Text();
}

TEST(Updater, FeedAddressFollowsSettingAndChannel) {
  Updater u;
  EXPECT_EQ(u.FeedURL(), kDefaultFeedURL);
  u.Channel = "beta";
  EXPECT_EQ(u.FeedURL(), kBetaFeedURL);
  u.APIURL = "https://mirror.example/feed";
  EXPECT_EQ(u.FeedURL(), "https://mirror.example/feed");
  EXPECT_EQ(u.Client.Options().timeout, std::chrono::minutes(10));
}

// After a swap to 1.3.0 the guard starts the new program.
class AfterSwapTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    auto ok = u_.Apply(Publish("1.3.0", reports("1.3.0")));
    ASSERT_TRUE(ok) << ok.error().Text();
    u_.Current = "1.3.0";
    logs_.clear();
  }
};

TEST_F(AfterSwapTest, QuickSecondStartWithoutHeartbeatRollsBack) {
  auto [first, s1] = u_.OnGuardStart("", 0);
  EXPECT_FALSE(first);
  EXPECT_TRUE(s1);
  EXPECT_EQ(u_.LoadState().Starts, 1);

  now_ = kSwapTime + 30;
  auto [rolled, s2] = u_.OnGuardStart("1.2.0", kSwapTime - 5);
  EXPECT_TRUE(rolled);
  EXPECT_TRUE(s2);
  EXPECT_EQ(ReadFile(exe_), reports("1.2.0"));
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_FALSE(fs::exists(exe_ + ".failed"));
  const State st = u_.LoadState();
  EXPECT_EQ(st.Version, "");
  EXPECT_EQ(st.Failed, std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(st.Starts, 0);
  EXPECT_EQ(logs_,
            std::vector<std::string>{"update: 1.3.0 did not start cleanly; rolled back to 1.2.0"});

  // The failed release is never offered again.
  u_.Current = "1.2.0";
  server_.Put("/feed.json", R"({"tag_name":"v1.3.0"})");
  auto again = u_.Check();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(AfterSwapTest, LateOrHealthyStartsOnlyCount) {
  struct Case {
    std::string name;
    int64_t at;
    std::string hbVersion;
    int64_t hbTime;
  };
  for (const Case& tc :
       {Case{"after two minutes", kSwapTime + 120, "", 0},
        Case{"heartbeat since the swap", kSwapTime + 30, "1.3.0", kSwapTime + 2}}) {
    State st = u_.LoadState();
    st.Starts = 1;
    ASSERT_TRUE(u_.saveState(st));
    now_ = tc.at;
    auto [rolled, s] = u_.OnGuardStart(tc.hbVersion, tc.hbTime);
    EXPECT_FALSE(rolled) << tc.name;
    EXPECT_TRUE(s) << tc.name;
    EXPECT_EQ(u_.LoadState().Starts, 2) << tc.name;
    EXPECT_EQ(ReadFile(exe_), reports("1.3.0")) << tc.name;
  }
  // The program that runs is not the one installed: nothing to do.
  u_.Current = "1.2.0";
  now_ = kSwapTime + 1;
  EXPECT_FALSE(u_.OnGuardStart("", 0).first);
  EXPECT_EQ(u_.LoadState().Starts, 2);
}

TEST_F(AfterSwapTest, ConfirmNeedsTheNewVersionsHeartbeat) {
  EXPECT_EQ(u_.Confirm("1.2.0"), "");
  EXPECT_FALSE(u_.LoadState().Confirmed);
  EXPECT_TRUE(fs::exists(exe_ + ".old"));

  dir_.Write("install/quorvalith.failed", "left over");
  EXPECT_EQ(u_.Confirm("1.3.0"), "1.3.0");
  EXPECT_TRUE(u_.LoadState().Confirmed);
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_FALSE(fs::exists(exe_ + ".failed"));
  EXPECT_EQ(u_.Confirm("1.3.0"), "");  // nothing pending any more

  // A confirmed version is no longer rolled back.
  now_ = kSwapTime + 10;
  EXPECT_FALSE(u_.OnGuardStart("", 0).first);
}

TEST(State, FileFormLeavesEmptyKeysOut) {
  EXPECT_EQ(EncodeState({}), "{}");
  State s;
  s.Version = "1.3.0";
  s.Previous = "1.2.0";
  s.Time = 5;
  s.Failed = {"1.2.9"};
  EXPECT_EQ(EncodeState(s),
            "{\n  \"version\": \"1.3.0\",\n  \"previous\": \"1.2.0\",\n  \"time\": 5,\n"
            "  \"failed\": [\n    \"1.2.9\"\n  ]\n}");
  const State back = DecodeState(EncodeState(s));
  EXPECT_EQ(back.Version, "1.3.0");
  EXPECT_EQ(back.Failed, s.Failed);
  EXPECT_EQ(back.Time, 5);
  for (const std::string broken : {"", "{", "[]", R"({"starts":"x"})", R"({"failed":[1]})"}) {
    const State e = DecodeState(broken);
    EXPECT_TRUE(e.Version.empty() && e.Failed.empty() && e.Starts == 0) << broken;
  }
}

}  // namespace
}  // namespace qv::update
