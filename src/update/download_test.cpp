#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/json.h"
#include "malpkgs/malpkgs.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"
#include "trust/test_keys.h"
#include "trust/trust.h"
#include "update/update.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using qv::testing::LoopbackServer;
using qv::testing::ReadFile;

constexpr std::string_view kInUse = "2026.12.17.1";

std::string iocsDoc(const std::string& version) {
  auto j = ParseJson(iocs::BuiltinJSON());
  (*j)["version"] = version;
  return DumpJson(*j, {.indent = 2});
}

std::string malpkgsDoc(const std::string& version) {
  auto l = malpkgs::NewList(version, {}, {{"npm", {{"evil-pkg", {"1.0.0"}}}}}, {}, {});
  return *l->Encode();
}

int modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A download server whose files the test sets, recording every path asked for.
class ThreatServer {
 public:
  ThreatServer() {
    srv_.Server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      asked_.push_back(req.path);
      agent_ = req.get_header_value("User-Agent");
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
  void Clear() {
    std::lock_guard lock(mu_);
    files_.clear();
    asked_.clear();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string Agent() {
    std::lock_guard lock(mu_);
    return agent_;
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
  std::string agent_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.IOCUpdateURL = server_.URL("/feed/iocs.json"); }

  // Serves data with its signature under /feed/<name>.
  void Serve(const std::string& name, const std::string& data, const std::string& sig) {
    server_.Put("/feed/" + name, data);
    server_.Put("/feed/" + name + ".sig", sig);
  }
  std::string Home() const { return home_.DataDir().string(); }

  qv::testing::TempHome home_;
  trust::testing::KeyPair key_;
  trust::testing::KeyPair stranger_;
  trust::ScopedTestKeys keys_{{key_.PublicBase64()}};
  ThreatServer server_;
  config::Config settings_;
};

TEST_F(DownloadTest, NewerIndicatorsAreVerifiedThenStored) {
  const std::string doc = iocsDoc("2027.01.02.1");
  Serve("iocs.json", doc, key_.SignBase64(doc));

  const Outcome out = UpdateIOCs(Home(), kInUse, &settings_);
  EXPECT_TRUE(out.changed) << out.message;
  EXPECT_EQ(out.message, "indicators updated 2026.12.17.1 -> 2027.01.02.1");
  EXPECT_EQ(ReadFile(home_.DataDir() / "iocs.json"), doc);
  EXPECT_EQ(modeOf(home_.DataDir() / "iocs.json"), 0600);
  EXPECT_EQ(modeOf(home_.DataDir() / "iocs.json.sig"), 0600);
  EXPECT_EQ(server_.Agent(), "quorvalith/dev");

  auto loaded = iocs::Load(Home());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Version, "2027.01.02.1");

  const std::string stamp = ReadFile(home_.DataDir() / "ioc-last-check");
  EXPECT_GT(std::stoll(stamp), 1700000000);
  EXPECT_EQ(stamp.find('\n'), std::string::npos);
  EXPECT_EQ(modeOf(home_.DataDir() / "ioc-last-check"), 0600);
}

TEST_F(DownloadTest, NoVersionInUseStoresAnyValidDownload) {
  const std::string doc = iocsDoc("2026.01.01.1");
  Serve("iocs.json", doc, key_.SignBase64(doc));
  const Outcome out = UpdateIOCs(Home(), "", &settings_);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.message, "indicators updated  -> 2026.01.01.1");
}

TEST_F(DownloadTest, RefusedIndicatorsLeaveTheStoredPairAlone) {
  const std::string good = iocsDoc("2027.01.02.1");
  const std::string older = iocsDoc("2026.11.30.1");
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string truncated = good.substr(0, good.size() - 10);
  const std::string url = server_.URL("/feed/iocs.json");
  struct Case {
    std::string name;
    std::string data;
    std::string sig;  // empty: no signature served
    std::string want;
  };
  const std::vector<Case> cases = {
      {"flipped byte", flipped, key_.SignBase64(good), "rejected remote indicator file: "},
      {"truncated", truncated, key_.SignBase64(good), "rejected remote indicator file: "},
      {"another key", good, stranger_.SignBase64(good), "rejected remote indicator file: "},
      {"older version", older, key_.SignBase64(older), "indicators already current (2026.12.17.1)"},
      {"same version", iocsDoc(std::string(kInUse)), key_.SignBase64(iocsDoc(std::string(kInUse))),
       "indicators already current (2026.12.17.1)"},
      {"signed but broken", "{\"version\":", key_.SignBase64("{\"version\":"),
       "rejected remote indicator file: "},
      {"no signature", good, "", "download failed: " + url + ".sig: HTTP 404"},
      {"too large", std::string(kMaxIOCs + 1, ' '), "x",
       "download failed: " + url + " is larger than 2097152 bytes"},
  };
  // A pair stored earlier must survive every refusal byte for byte.
  const std::string previous = iocsDoc("2026.12.17.1");
  ASSERT_TRUE(SaveIOCs(Home(), previous, key_.SignBase64(previous), 0600));
  for (const Case& tc : cases) {
    server_.Clear();
    server_.Put("/feed/iocs.json", tc.data);
    if (!tc.sig.empty()) server_.Put("/feed/iocs.json.sig", tc.sig);
    fs::remove(home_.DataDir() / "ioc-last-check");

    const Outcome out = UpdateIOCs(Home(), kInUse, &settings_);
    EXPECT_FALSE(out.changed) << tc.name;
    EXPECT_EQ(out.message.substr(0, tc.want.size()), tc.want) << tc.name << ": " << out.message;
    EXPECT_EQ(ReadFile(home_.DataDir() / "iocs.json"), previous) << tc.name;
    EXPECT_EQ(ReadFile(home_.DataDir() / "iocs.json.sig"), key_.SignBase64(previous)) << tc.name;
    EXPECT_TRUE(fs::exists(home_.DataDir() / "ioc-last-check")) << tc.name;
  }
  server_.Clear();
  Serve("iocs.json", good, stranger_.SignBase64(good));
  EXPECT_EQ(UpdateIOCs(Home(), kInUse, &settings_).message,
            "rejected remote indicator file: iocs.json signature does not match any trusted key");
}

TEST_F(DownloadTest, MissingFileKeepsAddressAndStatus) {
  const Outcome out = UpdateIOCs(Home(), kInUse, &settings_);
  EXPECT_EQ(out.message, "download failed: " + server_.URL("/feed/iocs.json") + ": HTTP 404");
}

TEST_F(DownloadTest, OutageAndCertificateFailureReadDifferently) {
  config::Config down;
  down.IOCUpdateURL =
      "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()) + "/iocs.json";
  EXPECT_EQ(UpdateIOCs(Home(), kInUse, &down).message, kCheckConnection);
  EXPECT_EQ(UpdateMalpkgs(Home(), "", &down).message, kCheckConnection);
  EXPECT_TRUE(fs::exists(home_.DataDir() / "ioc-last-check"));

  LoopbackServer tls(true);
  tls.Server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  tls.Start();
  config::Config intercepted;
  intercepted.IOCUpdateURL = tls.URL("/iocs.json");
  const Outcome out = UpdateIOCs(Home(), kInUse, &intercepted);
  EXPECT_FALSE(out.changed);
  EXPECT_NE(out.message, kCheckConnection);
  EXPECT_NE(out.message.find("download failed: "), std::string::npos) << out.message;
  EXPECT_NE(out.message.find("TLS or certificate failure"), std::string::npos) << out.message;
}

TEST(Fetch, BodyThatBreaksOffIsNoOutage) {
  LoopbackServer srv;
  srv.Server().Get("/iocs.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json",
                             [](size_t off, size_t, httplib::DataSink& sink) {
                               if (off > 0) return false;
                               return sink.write("{", 1);
                             });
  });
  srv.Start();
  auto got = fetch(srv.URL("/iocs.json"), kMaxIOCs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("download failed: ", 0), 0u) << got.error().Text();
}

TEST_F(DownloadTest, FetchIOCsReturnsVerifiedBytesAndWritesNothing) {
  const std::string doc = iocsDoc("2027.01.02.1");
  const std::string sig = key_.SignBase64(doc);
  Serve("iocs.json", doc, sig);
  auto got = FetchIOCs(server_.URL("/feed/iocs.json"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data, doc);
  EXPECT_EQ(got->signature, sig);
  EXPECT_EQ(got->set->Version, "2027.01.02.1");
  EXPECT_FALSE(fs::exists(home_.DataDir() / "iocs.json"));
  EXPECT_EQ(server_.Asked(), (std::vector<std::string>{"/feed/iocs.json", "/feed/iocs.json.sig"}));

  auto bad = FetchIOCs("not an address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("download failed: ", 0), 0u) << bad.error().Text();
}

TEST(MalpkgsURL, SitsBesideTheMirrorsIndicatorFile) {
  struct Case {
    std::string setting;
    std::string want;
  };
  const std::string def(kDefaultMalpkgsURL);
  for (const Case& tc : {
           Case{"", def},
           Case{"not an address", def},
           Case{"https://mirror.example/a/b/iocs.json?token=1#x",
                "https://mirror.example/a/b/malpkgs.json.gz"},
           Case{"https://mirror.example/iocs.json", "https://mirror.example/malpkgs.json.gz"},
           Case{"https://mirror.example", "https://mirror.example/malpkgs.json.gz"},
       }) {
    config::Config c;
    c.IOCUpdateURL = tc.setting;
    EXPECT_EQ(MalpkgsURL(&c), tc.want) << tc.setting;
  }
  EXPECT_EQ(MalpkgsURL(nullptr), def);
}

TEST_F(DownloadTest, ListComesFromTheMirrorFolderAndIsInstalled) {
  const std::string list = malpkgsDoc("2026.12.10.1");
  server_.Put("/mirror/sub/malpkgs.json.gz", list);
  server_.Put("/mirror/sub/malpkgs.json.gz.sig", key_.SignBase64(list));
  config::Config mirror;
  mirror.IOCUpdateURL = server_.URL("/mirror/sub/iocs.json?x=1");

  Outcome out = UpdateMalpkgs(Home(), "", &mirror);
  EXPECT_TRUE(out.changed) << out.message;
  EXPECT_EQ(out.message, "malicious-package list installed 2026.12.10.1");
  EXPECT_EQ(server_.Asked(), (std::vector<std::string>{"/mirror/sub/malpkgs.json.gz.sig",
                                                       "/mirror/sub/malpkgs.json.gz"}));
  auto loaded = malpkgs::Load(home_.DataDir());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Version(), "2026.12.10.1");
  EXPECT_EQ(modeOf(home_.DataDir() / "malpkgs.json.gz"), 0600);
  EXPECT_FALSE(fs::exists(home_.DataDir() / "ioc-last-check"));

  const std::string newer = malpkgsDoc("2026.12.11.1");
  server_.Put("/mirror/sub/malpkgs.json.gz", newer);
  server_.Put("/mirror/sub/malpkgs.json.gz.sig", key_.SignBase64(newer));
  out = UpdateMalpkgs(Home(), "2026.12.10.1", &mirror);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.message, "malicious-package list updated 2026.12.10.1 -> 2026.12.11.1");
}

TEST_F(DownloadTest, RefusedListsAreNotStored) {
  const std::string good = malpkgsDoc("2026.12.10.1");
  std::string flipped = good;
  flipped[flipped.size() - 5] ^= 0x01;
  const std::string older = malpkgsDoc("2026.12.01.1");
  struct Case {
    std::string name;
    std::string data;
    std::string sig;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another key", good, stranger_.SignBase64(good),
       "rejected remote malicious-package list: malpkgs.json.gz signature does not match any "
       "trusted key"},
      {"flipped byte", flipped, key_.SignBase64(good), "rejected remote malicious-package list: "},
      {"truncated", good.substr(0, good.size() / 2), key_.SignBase64(good),
       "rejected remote malicious-package list: "},
      {"signed garbage", "not gzip", key_.SignBase64("not gzip"),
       "rejected remote malicious-package list: "},
      {"older version", older, key_.SignBase64(older),
       "malicious-package list already current (2026.12.05.1)"},
  };
  for (const Case& tc : cases) {
    server_.Clear();
    Serve("malpkgs.json.gz", tc.data, tc.sig);
    const Outcome out = UpdateMalpkgs(Home(), "2026.12.05.1", &settings_);
    EXPECT_FALSE(out.changed) << tc.name;
    EXPECT_EQ(out.message.substr(0, tc.want.size()), tc.want) << tc.name << ": " << out.message;
    EXPECT_FALSE(fs::exists(home_.DataDir() / "malpkgs.json.gz")) << tc.name;
    EXPECT_FALSE(fs::exists(home_.DataDir() / "malpkgs.json.gz.sig")) << tc.name;
  }
}

}  // namespace
}  // namespace qv::update
