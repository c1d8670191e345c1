#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/json.h"
#include "cli_fixture.h"
#include "config/config.h"
#include "helpers/helpers.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "malpkgs/malpkgs.h"
#include "mgmt_cmd.h"
#include "protect/protect.h"
#include "trust/test_keys.h"
#include "trust/trust.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using qv::cli::test::Cli;
using qv::cli::test::Outcome;
using qv::testing::ReadFile;

fs::path golden(const std::string& name) {
  return qv::testing::SourceDir() / "src/cmd/quorvalith/testdata" / name;
}

// A download server whose files the test sets; it records every path asked for.
class FileServer {
 public:
  FileServer() {
    srv_.Server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      asked_.push_back(req.path);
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
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }

 private:
  qv::testing::LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
};

class Mgmt : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    savedSelf_ = qv::cli::selfExe;
    savedInstalled_ = qv::cli::installedExe;
    savedRestart_ = qv::cli::restartGuard;
    qv::cli::restartGuard = [this](const qv::cli::Ctx&) {
      ++restarts_;
      return restartOutcome_;
    };
  }
  void TearDown() override {
    qv::cli::selfExe = savedSelf_;
    qv::cli::installedExe = savedInstalled_;
    qv::cli::restartGuard = savedRestart_;
    Cli::TearDown();
  }
  fs::path Data() const { return home_.DataDir(); }
  void WriteConfig(const std::string& json) const {
    fs::create_directories(Data());
    std::ofstream(Data() / "config.json") << json;
  }

  std::function<std::string()> savedSelf_;
  std::function<std::string(const qv::cli::Ctx&)> savedInstalled_;
  std::function<qv::service::Outcome(const qv::cli::Ctx&)> savedRestart_;
  qv::service::Outcome restartOutcome_{true, "guard restarted"};
  int restarts_ = 0;
};

// ---- config

TEST(ApplySetting, ItemsByKindOfTheSetting) {
  struct Case {
    std::string item;
    std::string key;   // the key whose value is checked
    std::string want;  // its JSON after the item, or the error line
    bool fails = false;
  };
  const Case cases[] = {
      {"realtime=maybe", "realtime", "false"},
      {"realtime=TRUE", "realtime", "true"},
      {"realtime=YES", "realtime", "false"},
      {"realtime=yes", "realtime", "true"},
      {"realtime=1", "realtime", "true"},
      {"realtime=On", "realtime", "false"},
      {"deps_online=YES", "deps_online", "true"},
      {"deps_online=Off", "deps_online", "false"},
      {"deps_online=", "deps_online", "absent"},
      {"deps_online=maybe", "", "deps_online: use true, false, or an empty value to be asked again",
       true},
      {"scan_roots=/a,,/b", "scan_roots", R"(["/a","/b"])"},
      {"scan_roots= /a ,", "scan_roots", R"([" /a "])"},
      {"scan_roots=", "scan_roots", "[]"},
      {"full_interval=+60", "full_interval", "60"},
      {"full_interval=0x10", "", "full_interval: not a number", true},
      {"quick_interval=ten", "", "quick_interval: not a number", true},
      {"quick_interval=+-5", "", "quick_interval: not a number", true},
      {"quick_interval=99999999999999999999", "", "quick_interval: not a number", true},
      {"quick_interval=-5", "quick_interval", "-5"},
      {"full_interval=-5", "full_interval", "-5"},
      {"report_keep=-1", "report_keep", "-1"},
      {"journal_keep_mb=+0", "journal_keep_mb", "0"},
      {"update_api_url=https://m.example/feed?a=b=c", "update_api_url",
       R"("https://m.example/feed?a=b=c")"},
      {"webhook_url=", "webhook_url", R"("")"},
      {"webhook_url=https://hooks.example/x", "webhook_url", R"("https://hooks.example/x")"},
      {"webhook_url=http://hooks.example/x", "",
       "webhook_url: the address must start with https://", true},
      {"Deep=true", "", "unknown key Deep", true},
      {"deep", "", "expected key=value, got deep", true},
  };
  for (const auto& c : cases) {
    qv::config::Config cfg;
    auto st = qv::cli::applySetting(cfg, c.item);
    if (c.fails) {
      ASSERT_FALSE(st) << c.item;
      EXPECT_EQ(st.error().Text(), c.want) << c.item;
      EXPECT_EQ(cfg, qv::config::Config{}) << c.item;
      continue;
    }
    ASSERT_TRUE(st) << c.item << ": " << st.error().Text();
    auto j = qv::ParseJson(qv::config::Encode(cfg));
    ASSERT_TRUE(j);
    const std::string got = j->contains(c.key) ? qv::DumpJson((*j)[c.key]) : "absent";
    EXPECT_EQ(got, c.want) << c.item;
  }
}

TEST_F(Mgmt, ConfigAloneShowsTheSettingsWithoutSaving) {
  const Outcome o = run({"config"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, qv::config::Encode(qv::config::Config{}) + "\n");
  EXPECT_FALSE(fs::exists(Data() / "config.json"));
}

TEST_F(Mgmt, ConfigSetSavesAndShows) {
  WriteConfig(R"({"deep": true, "deps_online": false})");
  const Outcome o =
      run({"config", "--set", "realtime=off", "scan_roots=/src/a,,/src/b",
           "--set=deps_online=", "--set", "full_interval=60", "--set", "full_interval=120"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, ReadFile(golden("config-set.golden")));
  EXPECT_EQ(ReadFile(Data() / "config.json") + "\n", o.out.substr(o.out.find('{')));
}

TEST_F(Mgmt, ConfigBadItemChangesNothingOnDisk) {
  const std::string before = R"({"deep": true})";
  WriteConfig(before);
  const Outcome o = run({"config", "--set", "realtime=off", "--set", "quick_interval=ten"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "  x quick_interval: not a number\n");
  EXPECT_EQ(ReadFile(Data() / "config.json"), before);
}

// A settings file that does not parse is never saved over with the defaults.
TEST_F(Mgmt, ConfigRefusesToSaveOverAnUnreadableFile) {
  const std::string before = R"({"deep": true, "scan_roots": ["/src/a"], "exclude": [)";
  WriteConfig(before);
  const std::string path = (Data() / "config.json").string();
  const Outcome set = run({"config", "--set", "realtime=off"});
  EXPECT_EQ(set.code, 2);
  EXPECT_TRUE(set.out.starts_with("  x Could not read " + path + " (")) << set.out;
  EXPECT_TRUE(set.out.ends_with("); fix or remove it, then run the command again.\n")) << set.out;
  EXPECT_EQ(set.out.find("config saved"), std::string::npos);
  EXPECT_EQ(ReadFile(path), before);

  // Shown, the JSON on standard output stays whole; the notice goes to standard error.
  const Outcome show = run({"config"});
  EXPECT_EQ(show.code, 0);
  EXPECT_TRUE(qv::ParseJson(show.out)) << show.out;
  EXPECT_TRUE(show.err.starts_with("Could not read " + path + " (")) << show.err;
  EXPECT_TRUE(show.err.ends_with("); the defaults are shown for what could not be read.\n"))
      << show.err;
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(Mgmt, UsageTexts) {
  for (const std::string cmd : {"update", "update-iocs", "config", "history"}) {
    const Outcome o = run({cmd, "-h"});
    EXPECT_EQ(o.code, 2) << cmd;
    EXPECT_EQ(o.out, "") << cmd;
    EXPECT_EQ(o.err, ReadFile(golden(cmd + "-usage.golden"))) << cmd;
  }
}

// ---- update

std::string script(const std::string& version) {
  return "#!/bin/sh\necho \"QuorValith " + version + " (linux/amd64)\"\n";
}

class Update : public Mgmt {
 protected:
  void SetUp() override {
    Mgmt::SetUp();
    exe_ = (work_.Path() / "install" / "quorvalith").string();
    work_.Write("install/quorvalith", script("0.8.0"));
    fs::permissions(exe_, fs::perms(0755));
    qv::cli::selfExe = [this] { return exe_; };
    qv::cli::installedExe = [this](const qv::cli::Ctx&) { return installed_; };
    installed_ = exe_;
    WriteConfig(R"({"update_api_url": ")" + server_.URL("/feed.json") + R"("})");
  }

  // Publishes a release whose program reports the version; the feed lists it.
  void Publish(const std::string& version, bool badChecksum = false) {
    const std::string program = script(version);
    const std::string sums = qv::helpers::SHA256Hex(badChecksum ? "other" : program) +
                             "  quorvalith-linux-amd64\n0 release-v" + version + "\n";
    const std::string base = "/v" + version + "/";
    server_.Put(base + "quorvalith-linux-amd64", program);
    server_.Put(base + "checksums.txt", sums);
    server_.Put(base + "checksums.txt.sig", key_.SignBase64(sums));
    qv::Json assets = qv::Json::array();
    for (const std::string name :
         {"quorvalith-linux-amd64", "checksums.txt", "checksums.txt.sig"}) {
      assets.push_back({{"name", name},
                        {"browser_download_url", server_.URL(base + name)},
                        {"size", name == "quorvalith-linux-amd64" ? program.size() : 0}});
    }
    server_.Put("/feed.json", qv::DumpJson({{"tag_name", "v" + version}, {"assets", assets}}));
  }
  bool Downloaded() {
    for (const auto& p : server_.Asked())
      if (p.find("quorvalith-linux-amd64") != std::string::npos) return true;
    return false;
  }

  qv::trust::testing::KeyPair key_;
  qv::trust::ScopedTestKeys keys_{{key_.PublicBase64()}};
  FileServer server_;
  std::string exe_, installed_;
};

TEST_F(Update, UpToDate) {
  Publish("0.8.0");
  const Outcome o = run({"update"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  + QuorValith 0.8.0 is up to date\n");
  EXPECT_FALSE(Downloaded());
}

TEST_F(Update, CheckOnlyNamesTheNewRelease) {
  Publish("0.9.1");
  const Outcome o = run({"update", "ignored", "--check"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "  i QuorValith 0.9.1 is available (you have 0.8.0). Install:  quorvalith update\n");
  EXPECT_FALSE(Downloaded());
  EXPECT_EQ(ReadFile(exe_), script("0.8.0"));
}

TEST_F(Update, InstalledCopyIsReplacedAndTheGuardRestarted) {
  Publish("0.9.1");
  struct Case {
    std::string name;
    bool installedHere;
    qv::service::Outcome restart;
    std::string tail;
    int restarts;
  };
  const Case cases[] = {
      {"restarted",
       true,
       {true, "guard restarted"},
       "  + Background guard restarted on the new version\n",
       1},
      {"restart fails",
       true,
       {false, "guard service not installed"},
       "  i Background guard: guard service not installed\n",
       1},
      {"copy elsewhere", false, {true, "guard restarted"}, "", 0},
  };
  for (const auto& c : cases) {
    fs::remove(exe_ + ".old");
    fs::remove(Data() / "update-state.json");
    work_.Write("install/quorvalith", script("0.8.0"));
    fs::permissions(exe_, fs::perms(0755));
    installed_ = c.installedHere ? exe_ : "/nowhere/quorvalith";
    restartOutcome_ = c.restart;
    restarts_ = 0;
    const Outcome o = run({"update"});
    EXPECT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(o.out,
              "Downloading and verifying QuorValith 0.9.1...\n  + Installed QuorValith "
              "0.9.1 at " +
                  exe_ + "\n" + c.tail)
        << c.name;
    EXPECT_EQ(ReadFile(exe_), script("0.9.1")) << c.name;
    // The verified copy is on the installer's record, so the app's copy check trusts it.
    EXPECT_TRUE(qv::service::IsRecorded(Data().string(), exe_)) << c.name;
    EXPECT_EQ(restarts_, c.restarts) << c.name;
  }
}

TEST_F(Update, MeterOnAColourTerminal) {
  Publish("0.9.1");
  home_.SetEnv("NO_COLOR", std::nullopt);
  std::ostringstream out, err;
  qv::cli::SetStreams(&out, &err, true);
  const int code = qv::cli::Run({"update"});
  qv::cli::SetStreams(nullptr, nullptr, false);
  EXPECT_EQ(code, 0) << err.str();
  // The meter ends its line at 100 % with the sizes and the release it fetched.
  EXPECT_NE(out.str().find("0.0/0.0 MB"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("100%"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("QuorValith 0.9.1\x1b[0m\n"), std::string::npos) << out.str();
}

TEST_F(Update, FailuresExitOne) {
  Publish("0.9.1", true);
  Outcome o = run({"update"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.rfind("Downloading and verifying QuorValith 0.9.1...\n  x Update refused: ", 0),
            0u)
      << o.out;
  EXPECT_EQ(ReadFile(exe_), script("0.8.0"));
  EXPECT_EQ(restarts_, 0);

  server_.Put("/feed.json", "not json");
  o = run({"update"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.rfind("  x Update check failed: ", 0), 0u) << o.out;
}

// ---- update-iocs

std::string iocsDoc(const std::string& version) {
  auto j = qv::ParseJson(qv::iocs::BuiltinJSON());
  (*j)["version"] = version;
  return qv::DumpJson(*j, {.indent = 2});
}

std::string malpkgsDoc(const std::string& version) {
  auto l = qv::malpkgs::NewList(version, {}, {{"npm", {{"evil-pkg", {"1.0.0"}}}}}, {}, {});
  return *l->Encode();
}

class UpdateIOCs : public Mgmt {
 protected:
  void SetUp() override {
    Mgmt::SetUp();
    qv::cli::fetchMalpkgs = qv::update::UpdateMalpkgs;
  }
  void Serve(const std::string& name, const std::string& data, bool withSig = true) {
    server_.Put("/mirror/" + name, data);
    if (withSig) server_.Put("/mirror/" + name + ".sig", key_.SignBase64(data));
  }
  std::string Builtin() const { return (*qv::iocs::Load(""))->Version; }

  qv::trust::testing::KeyPair key_;
  qv::trust::ScopedTestKeys keys_{{key_.PublicBase64()}};
  FileServer server_;
};

TEST_F(UpdateIOCs, StoresOnlyAVerifiedNewerFile) {
  const std::string doc = iocsDoc("2099.01.01.1");
  const std::string list = malpkgsDoc("2099.01.01.1");
  Serve("iocs.json", doc);
  Serve("malpkgs.json.gz", list);
  const Outcome o = run({"update-iocs", "--url", server_.URL("/mirror/iocs.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  + indicators updated " + Builtin() +
                       " -> 2099.01.01.1\n  + malicious-package list installed 2099.01.01.1\n");
  EXPECT_EQ(ReadFile(Data() / "iocs.json"), doc);
  EXPECT_EQ(ReadFile(Data() / "malpkgs.json.gz"), list);
  EXPECT_FALSE(fs::exists(Data() / "config.json"));

  // The same files again: both are current and nothing is written.
  const Outcome again = run({"update-iocs", "--url=" + server_.URL("/mirror/iocs.json")});
  EXPECT_EQ(again.out,
            "  i indicators already current (2099.01.01.1)\n"
            "  i malicious-package list already current (2099.01.01.1)\n");
}

TEST_F(UpdateIOCs, OlderOrUnsignedFilesAreNotStored) {
  Serve("iocs.json", iocsDoc("2001.01.01.1"));
  Serve("malpkgs.json.gz", malpkgsDoc("2001.01.01.1"), false);
  const Outcome o = run({"update-iocs", "--url", server_.URL("/mirror/iocs.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  i indicators already current (" + Builtin() + ")\n  i download failed: " +
                       server_.URL("/mirror/malpkgs.json.gz.sig") + ": HTTP 404\n");
  EXPECT_FALSE(fs::exists(Data() / "iocs.json"));
  EXPECT_FALSE(fs::exists(Data() / "malpkgs.json.gz"));

  // A mirror without the indicator signature: reported, nothing stored, still exit 0.
  Serve("iocs.json", iocsDoc("2099.01.01.1"), false);
  const Outcome unsigned_ = run({"update-iocs", "--url", server_.URL("/mirror/iocs.json")});
  EXPECT_EQ(unsigned_.code, 0);
  EXPECT_NE(unsigned_.out.find("  i download failed: "), std::string::npos) << unsigned_.out;
  EXPECT_FALSE(fs::exists(Data() / "iocs.json"));
}

}  // namespace
