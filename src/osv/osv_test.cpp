#include "osv/osv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace qv::osv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr const char* kCritical = "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H";  // 9.8
constexpr const char* kSeven = "CVSS:3.1/AV:L/AC:H/PR:L/UI:N/S:U/C:H/I:H/A:H";     // 7.0
constexpr const char* kSixNine = "CVSS:3.1/AV:L/AC:H/PR:N/UI:N/S:U/C:H/I:H/A:L";   // 6.9

deps::Package Pkg(std::string eco, std::string name, std::string version,
                  deps::Source source = deps::Source::Public) {
  deps::Package p;
  p.Ecosystem = std::move(eco);
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Source = source;
  return p;
}

// A record as the service writes it, affecting npm/<name>.
std::string RecordJSON(const std::string& id, const std::string& vector = kCritical,
                       const std::string& name = "lodash") {
  Json j = {
      {"id", id},
      {"summary", "summary of " + id},
      {"aliases", {"CVE-2024-0001"}},
      {"severity", Json::array({{{"type", "CVSS_V3"}, {"score", vector}}})},
      {"affected",
       Json::array(
           {{{"package", {{"ecosystem", "npm"}, {"name", name}}},
             {"ranges", Json::array({{{"type", "SEMVER"},
                                      {"events", Json::array({{{"introduced", "0"}},
                                                              {{"fixed", "4.17.21"}}})}}})}}})}};
  return DumpJson(j);
}

// The OSV service on 127.0.0.1: answers from its tables and records every request.
class FakeOSV {
 public:
  FakeOSV() {
    auto& s = srv_.Server();
    // The server library listens with a backlog of 5, too short for eight parallel
    // connects: note the socket so that the backlog can be raised once it listens.
    s.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      sock_ = sock;
    });
    s.new_task_queue = [] { return new httplib::ThreadPool(16); };
    s.Post("/v1/querybatch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies.push_back(req.body);
      agents.push_back(req.get_header_value("User-Agent"));
      contentTypes.push_back(req.get_header_value("Content-Type"));
      if (batchStatus != 200) {
        res.status = batchStatus;
        return;
      }
      Json in = Json::parse(req.body);
      Json results = Json::array();
      for (const auto& q : in["queries"]) {
        std::string key = q["package"]["ecosystem"].get<std::string>() + "/" +
                          q["package"]["name"].get<std::string>() + "@" +
                          q["version"].get<std::string>();
        size_t page = q.contains("page_token") ? std::stoul(q["page_token"].get<std::string>()) : 0;
        Json r = Json::object();
        Json vulns = Json::array();
        auto it = pages.find(key);
        if (it != pages.end() && page < it->second.size()) {
          for (const auto& id : it->second[page]) vulns.push_back({{"id", id}});
          if (page + 1 < it->second.size()) r["next_page_token"] = std::to_string(page + 1);
        }
        r["vulns"] = vulns;
        results.push_back(r);
      }
      for (int i = 0; i < dropResults && !results.empty(); ++i) results.erase(results.size() - 1);
      res.set_content(DumpJson(Json{{"results", results}}), "application/json");
    });
    s.Get("/v1/vulns/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      int now = ++inFlight_;
      {
        std::lock_guard lock(mu_);
        gets.push_back(req.path);
        agents.push_back(req.get_header_value("User-Agent"));
        maxInFlight = std::max(maxInFlight, now);
      }
      // Keeps each fetch open a moment, so that parallel fetches overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::string id = req.matches[1];
      std::lock_guard lock(mu_);
      --inFlight_;
      if (auto st = statuses.find(id); st != statuses.end()) {
        res.status = st->second;
        return;
      }
      auto rec = records.find(id);
      if (rec == records.end()) {
        res.status = 404;
        return;
      }
      res.set_content(rec->second, "application/json");
    });
    srv_.Start();
    ::listen(sock_, SOMAXCONN);
  }

  std::string URL() const { return srv_.URL(); }

  // Every byte the service was sent or asked for.
  std::string AllTraffic() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& b : bodies) all += b + "\n";
    for (const auto& g : gets) all += g + "\n";
    return all;
  }

  std::map<std::string, std::vector<std::vector<std::string>>> pages;  // key -> pages of ids
  std::map<std::string, std::string> records;                          // id -> body
  std::map<std::string, int> statuses;                                 // id -> status
  int batchStatus = 200;
  int dropResults = 0;

  std::vector<std::string> bodies, gets, agents, contentTypes;
  int maxInFlight = 0;

 private:
  std::mutex mu_;
  std::atomic<int> inFlight_{0};
  socket_t sock_ = -1;
  testing::LoopbackServer srv_;
};

class OSVTest : public ::testing::Test {
 protected:
  Client NewClient() {
    Client c;
    c.API = osv.URL() + "//";
    c.HTTP = std::make_shared<helpers::HttpClient>();
    c.CacheDir = (dir.Path() / "deps-cache").string();
    c.Now = [this] { return now; };
    return c;
  }

  FakeOSV osv;
  testing::TempDir dir;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string lockKey = "0123456789abcdef";
};

TEST_F(OSVTest, PrivateAndUnknownPackagesNeverLeaveTheMachine) {
  std::vector<deps::Package> pkgs = {
      Pkg("npm", "@corp/secret-private", "1.0.0", deps::Source::Private),
      Pkg("npm", "secret-unknown", "2.0.0", deps::Source::Unknown),
  };
  auto got = NewClient().Check(lockKey, pkgs);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].empty() && (*got)[1].empty());
  EXPECT_TRUE(osv.AllTraffic().empty());
  EXPECT_FALSE(fs::exists(dir.Path() / "deps-cache"));

  // Beside public packages, still only the public ones are sent, and of them only
  // ecosystem, name and version.
  auto pub = Pkg("npm", "lodash", "4.17.20");
  pub.Registry = "registry.example";
  pub.Via = "secret-via";
  pkgs.push_back(pub);
  pkgs.push_back(Pkg("PyPI", "secret-py", "1.0", deps::Source::Private));
  osv.pages["npm/lodash@4.17.20"] = {{"GHSA-1"}};
  osv.records["GHSA-1"] = RecordJSON("GHSA-1");
  got = NewClient().Check(lockKey, pkgs);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)[2].size(), 1u);
  std::string traffic = osv.AllTraffic();
  EXPECT_THAT(traffic, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_THAT(traffic, ::testing::Not(::testing::HasSubstr("registry.example")));
  ASSERT_EQ(osv.bodies.size(), 1u);
  EXPECT_EQ(osv.bodies[0],
            R"({"queries":[{"package":{"ecosystem":"npm","name":"lodash"},"version":"4.17.20"}]})");
  EXPECT_THAT(osv.agents, ::testing::Each(::testing::StartsWith("quorvalith/")));
  EXPECT_EQ(osv.contentTypes, std::vector<std::string>{"application/json"});
}

TEST_F(OSVTest, SamePackageTwiceIsOneQueryWithTheSameRecords) {
  osv.pages["npm/lodash@4.17.20"] = {{"GHSA-1", "MAL-2025-7", "GHSA-low"}};
  osv.records["GHSA-1"] = RecordJSON("GHSA-1");
  osv.records["MAL-2025-7"] = DumpJson(Json{{"id", "MAL-2025-7"}, {"summary", "malware"}});
  osv.records["GHSA-low"] = RecordJSON("GHSA-low", kSixNine);
  std::vector<deps::Package> pkgs = {Pkg("npm", "lodash", "4.17.20"), Pkg("npm", "other", ""),
                                     Pkg("npm", "lodash", "4.17.20")};
  auto got = NewClient().Check(lockKey, pkgs);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(osv.bodies.size(), 1u);
  EXPECT_EQ(Json::parse(osv.bodies[0])["queries"].size(), 1u);
  ASSERT_EQ((*got)[0].size(), 2u);
  EXPECT_EQ((*got)[0], (*got)[2]);
  EXPECT_TRUE((*got)[1].empty());
  const Vuln& v = (*got)[0][0];
  EXPECT_EQ(v.ID, "GHSA-1");
  EXPECT_EQ(v.Severity, "CRITICAL");
  EXPECT_EQ(v.Summary, "summary of GHSA-1");
  EXPECT_EQ(v.Aliases, std::vector<std::string>{"CVE-2024-0001"});
  ASSERT_EQ(v.Affected.size(), 1u);
  EXPECT_EQ(v.Affected[0].Introduced, std::vector<std::string>{"0"});
  EXPECT_EQ(v.Affected[0].Fixed, std::vector<std::string>{"4.17.21"});
  EXPECT_TRUE((*got)[0][1].Malware);
  EXPECT_EQ((*got)[0][1].Severity, "");
  // Each record was fetched once.
  EXPECT_EQ(osv.gets.size(), 3u);
}

TEST_F(OSVTest, PagesAreFollowedForTenPassesAtMost) {
  osv.pages["npm/a@1.0.0"] = {{"A-1", "A-2"}, {"A-2", "A-3"}};
  for (const char* id : {"A-1", "A-2", "A-3"}) osv.records[id] = RecordJSON(id, kCritical, "a");
  auto got = NewClient().Check(lockKey, {Pkg("npm", "a", "1.0.0")});
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& v : (*got)[0]) ids.push_back(v.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A-1", "A-2", "A-3"}));
  EXPECT_EQ(osv.bodies.size(), 2u);
  EXPECT_EQ(Json::parse(osv.bodies[1])["queries"][0]["page_token"], "1");

  osv.pages["npm/b@1.0.0"] = std::vector<std::vector<std::string>>(11, {"B-1"});
  osv.bodies.clear();
  auto deep = NewClient().Check("ab", {Pkg("npm", "b", "1.0.0")});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), kCheckFailed);
  EXPECT_EQ(osv.bodies.size(), 10u);

  osv.pages["npm/c@1.0.0"] = std::vector<std::vector<std::string>>(10, {"C-1"});
  EXPECT_TRUE(NewClient().Check("ac", {Pkg("npm", "c", "1.0.0")}));
}

TEST_F(OSVTest, OneBatchRequestPerThousandPackages) {
  std::vector<deps::Package> pkgs;
  for (int i = 0; i < 2500; ++i) pkgs.push_back(Pkg("npm", "p" + std::to_string(i), "1.0.0"));
  osv.pages["npm/p1999@1.0.0"] = {{"GHSA-1"}};
  osv.records["GHSA-1"] = RecordJSON("GHSA-1", kCritical, "p1999");
  auto got = NewClient().Check(lockKey, pkgs);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<size_t> sizes;
  for (const auto& b : osv.bodies) sizes.push_back(Json::parse(b)["queries"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ((*got)[1999].size(), 1u);
  EXPECT_EQ(osv.gets.size(), 1u);
}

TEST_F(OSVTest, FailuresOfTheService) {
  std::vector<deps::Package> pkgs = {Pkg("npm", "lodash", "4.17.20"), Pkg("npm", "x", "1.0.0")};
  osv.pages["npm/lodash@4.17.20"] = {{"GHSA-1", "GHSA-gone"}};
  osv.records["GHSA-1"] = RecordJSON("GHSA-1");
  osv.records["GHSA-bad"] = "{not json";
  osv.pages["npm/x@1.0.0"] = {{"GHSA-bad"}};

  // A 404 and a record that does not decode are passed over.
  Client c = NewClient();
  c.CacheDir.clear();
  auto got = c.Check(lockKey, pkgs);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)[0].size(), 1u);
  EXPECT_TRUE((*got)[1].empty());

  // A 500 for one record fails the check.
  osv.statuses["GHSA-gone"] = 500;
  got = c.Check(lockKey, pkgs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kCheckFailed);
  EXPECT_TRUE(got.error().Is(ErrCheckFailed));
  osv.statuses.clear();

  // A batch answer with one result fewer than queries fails the whole check.
  osv.dropResults = 1;
  got = c.Check(lockKey, pkgs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kCheckFailed);
  osv.dropResults = 0;

  osv.batchStatus = 503;
  got = c.Check(lockKey, pkgs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kCheckFailed);
  osv.batchStatus = 200;

  // An answer above its size limit.
  osv.records["GHSA-1"] = std::string(kRecordLimit + 1, ' ');
  got = c.Check(lockKey, pkgs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kCheckFailed);
}

TEST_F(OSVTest, UnreachableServiceAndCertificateFailures) {
  Client c = NewClient();
  c.API = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto got = c.Check(lockKey, {Pkg("npm", "a", "1.0.0")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kNoConnection);
  EXPECT_TRUE(got.error().Is(ErrNoConnection));

  // A certificate that does not verify is told as such.
  testing::LoopbackServer tls(true);
  tls.Server().Post("/v1/querybatch", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":[{}]})", "application/json");
  });
  tls.Start();
  c.API = tls.URL();
  got = c.Check(lockKey, {Pkg("npm", "a", "1.0.0")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(helpers::ErrTLS)) << got.error().Text();
  EXPECT_THAT(got.error().Text(), ::testing::Not(::testing::HasSubstr("internet connection")));
}

TEST_F(OSVTest, TooManyRecordsFailTheCheck) {
  std::vector<std::string> many;
  for (int i = 0; i <= 5000; ++i) many.push_back("ID-" + std::to_string(i));
  osv.pages["npm/a@1.0.0"] = {many};
  auto got = NewClient().Check(lockKey, {Pkg("npm", "a", "1.0.0")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kCheckFailed);
  EXPECT_TRUE(osv.gets.empty());
}

TEST_F(OSVTest, RecordsAreFetchedEightAtATime) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("GHSA-" + std::to_string(i));
    osv.records[ids.back()] = RecordJSON(ids.back());
  }
  osv.pages["npm/lodash@4.17.20"] = {ids};
  Client c = NewClient();
  c.CacheDir.clear();
  auto got = c.Check(lockKey, {Pkg("npm", "lodash", "4.17.20")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)[0].size(), 40u);
  EXPECT_EQ((*got)[0][39].ID, "GHSA-39");  // in the order the service listed them
  EXPECT_LE(osv.maxInFlight, 8);
  EXPECT_GE(osv.maxInFlight, 1);
  EXPECT_FALSE(fs::exists(dir.Path() / "deps-cache"));
}

TEST_F(OSVTest, LockfileCacheAges) {
  const std::vector<deps::Package> pkgs = {Pkg("npm", "lodash", "4.17.20")};
  osv.pages["npm/lodash@4.17.20"] = {{"GHSA-1"}};
  osv.records["GHSA-1"] = RecordJSON("GHSA-1");
  Client c = NewClient();
  ASSERT_TRUE(c.Check(lockKey, pkgs));
  ASSERT_EQ(osv.bodies.size(), 1u);

  const fs::path cache = dir.Path() / "deps-cache";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cache / ("lock-" + lockKey + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cache / "vuln-GHSA-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::chrono::nanoseconds later;
    bool queried;
  } cases[] = {
      {std::chrono::hours(24), false},
      {std::chrono::hours(24) + std::chrono::nanoseconds(1), true},
      {-std::chrono::nanoseconds(1), true},  // dated in the future
  };
  for (const auto& k : cases) {
    // Each case starts from a lockfile entry written at the base time.
    ASSERT_TRUE(c.Check(lockKey, pkgs));
    now += k.later;
    size_t before = osv.bodies.size();
    ASSERT_TRUE(c.Check(lockKey, pkgs));
    EXPECT_EQ(osv.bodies.size() - before, k.queried ? 1u : 0u) << k.later.count();
    now -= k.later;
    fs::remove(cache / ("lock-" + lockKey + ".json"));
  }

  // Entries dated far off, or that do not decode, are misses.
  for (const std::string text :
       {R"({"at":"9999-12-31T23:59:59Z","results":{"npm/lodash@4.17.20":[]}})",
        R"({"at":"0001-01-01T00:00:00Z","results":{"npm/lodash@4.17.20":[]}})",
        R"({"at":"2027-01-15T08:00:00Z","results":{"npm/lodash@4.17.20":"GHSA-1"}})",
        R"({"at":"2027-01-15T08:00:00Z"})", R"({"at":"yesterday","results":{}})", "[1,"}) {
    dir.Write("deps-cache/lock-" + lockKey + ".json", text);
    size_t before = osv.bodies.size();
    ASSERT_TRUE(c.Check(lockKey, pkgs));
    EXPECT_EQ(osv.bodies.size() - before, 1u) << text;
  }

  // An entry that lacks one of today's packages is ignored and written anew.
  ASSERT_TRUE(c.Check(lockKey, pkgs));
  size_t before = osv.bodies.size();
  auto more = pkgs;
  more.push_back(Pkg("npm", "left-pad", "1.0.0"));
  ASSERT_TRUE(c.Check(lockKey, more));
  EXPECT_EQ(osv.bodies.size() - before, 1u);
  Json entry = Json::parse(testing::ReadFile(cache / ("lock-" + lockKey + ".json")));
  EXPECT_TRUE(entry["results"].contains("npm/left-pad@1.0.0"));
  EXPECT_EQ(entry["results"]["npm/lodash@4.17.20"], Json::array({"GHSA-1"}));

  // A key that is no content hash is never cached.
  before = osv.bodies.size();
  ASSERT_TRUE(c.Check("../not-a-hash", pkgs));
  ASSERT_TRUE(c.Check("../not-a-hash", pkgs));
  EXPECT_EQ(osv.bodies.size() - before, 2u);
}

TEST_F(OSVTest, RecordCacheKeepsTheRecordForAWeek) {
  const std::vector<deps::Package> pkgs = {Pkg("npm", "lodash", "4.17.20")};
  osv.pages["npm/lodash@4.17.20"] = {{"GHSA-1"}};
  osv.records["GHSA-1"] = RecordJSON("GHSA-1");
  Client c = NewClient();
  ASSERT_TRUE(c.Check(lockKey, pkgs));
  EXPECT_EQ(osv.gets.size(), 1u);
  Json cached = Json::parse(testing::ReadFile(dir.Path() / "deps-cache" / "vuln-GHSA-1.json"));
  EXPECT_EQ(cached["raw"], Json::parse(osv.records["GHSA-1"]));
  EXPECT_EQ(cached["at"], "2027-01-15T08:00:00Z");

  // Another lockfile with the same package reuses the record.
  auto got = c.Check("ff", pkgs);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].size(), 1u);
  EXPECT_EQ(osv.gets.size(), 1u);

  now += std::chrono::hours(24 * 7) + std::chrono::seconds(1);
  ASSERT_TRUE(c.Check("fe", pkgs));
  EXPECT_EQ(osv.gets.size(), 2u);
}

// ---- Which records are kept --------------------------------------------------------

Record Rec(std::string id, std::vector<std::pair<std::string, std::string>> severities = {},
           std::optional<Json> db = std::nullopt) {
  Record r;
  r.ID = std::move(id);
  for (auto& [t, s] : severities) r.Severities.push_back({t, s});
  r.DatabaseSpecific = std::move(db);
  return r;
}

TEST(Convert, SeverityAndMalware) {
  struct Case {
    std::string name;
    Record rec;
    bool kept;
    std::string severity;
  } cases[] = {
      {"database word decides over CVSS",
       Rec("G-1", {{"CVSS_V3", kCritical}}, Json{{"severity", "MODERATE"}}), false, ""},
      {"CVSS alone", Rec("G-1", {{"CVSS_V3", kCritical}}), true, "CRITICAL"},
      {"exactly 7.0", Rec("G-1", {{"CVSS_V3", kSeven}}), true, "HIGH"},
      {"6.9", Rec("G-1", {{"CVSS_V3", kSixNine}}), false, ""},
      {"6.9 malware", Rec("MAL-1", {{"CVSS_V3", kSixNine}}), true, ""},
      {"malware without severity", Rec("MAL-2"), true, ""},
      {"lower-case mal is no malware", Rec("mal-2"), false, ""},
      {"highest score wins",
       Rec("G-1", {{"CVSS_V3", kSixNine},
                   {"CVSS_V4", "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N"}}),
       true, "CRITICAL"},
      {"type must fit the vector", Rec("G-1", {{"CVSS_V4", kCritical}}), false, ""},
      {"unknown database word falls back",
       Rec("G-1", {{"CVSS_V3", kSeven}}, Json{{"severity", "SEVERE"}}), true, "HIGH"},
      {"database word trimmed and upper-cased", Rec("G-1", {}, Json{{"severity", " critical\n"}}),
       true, "CRITICAL"},
      {"database severity not a text", Rec("G-1", {{"CVSS_V3", kSeven}}, Json{{"severity", 5}}),
       true, "HIGH"},
      {"database value not an object", Rec("G-1", {}, Json("HIGH")), false, ""},
      {"empty record", Rec(""), false, ""},
  };
  for (const auto& c : cases) {
    auto got = convert(c.rec.ID.empty() ? "MAL-9" : c.rec.ID, c.rec, Pkg("npm", "x", "1"));
    EXPECT_EQ(got.has_value(), c.kept) << c.name;
    if (got) {
      EXPECT_EQ(got->Severity, c.severity) << c.name;
      EXPECT_EQ(got->Malware, c.rec.ID.starts_with("MAL-")) << c.name;
    }
  }
  Record withdrawn = Rec("MAL-3");
  withdrawn.Withdrawn = "2025-01-01T00:00:00Z";
  EXPECT_FALSE(convert("MAL-3", withdrawn, Pkg("npm", "x", "1")));
}

TEST(Convert, AffectedEntriesOfThisPackageOnly) {
  auto rec = DecodeRecord(R"({
    "id": "PYSEC-1", "database_specific": {"severity": "HIGH"},
    "affected": [
      {"package": {"ecosystem": "PyPI", "name": "Zope.Interface"},
       "ranges": [{"type": "ECOSYSTEM", "events": [{"introduced": "0"}, {"fixed": "5.0"}]},
                  {"type": "GIT", "events": [{"introduced": "abc"}, {"fixed": "def"}]},
                  {"type": "ECOSYSTEM", "events": [{"introduced": "6.0"}, {"fixed": ""}, {"last_affected": "6.1"}]}],
       "versions": ["4.0", "4.1"]},
      {"package": {"ecosystem": "npm", "name": "zope-interface"}, "ranges": [{"type": "SEMVER", "events": [{"introduced": "1"}]}]},
      {"package": {"ecosystem": "PyPI", "name": "other"}, "ranges": [{"type": "ECOSYSTEM", "events": [{"introduced": "2"}]}]}
    ]})");
  ASSERT_TRUE(rec) << rec.error().Text();
  auto got = convert("PYSEC-1", *rec, Pkg("PyPI", "zope_interface", "4.1"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Affected.size(), 1u);
  const Affected& a = got->Affected[0];
  EXPECT_EQ(a.Name, "Zope.Interface");
  EXPECT_EQ(a.Introduced, (std::vector<std::string>{"0", "6.0"}));
  EXPECT_EQ(a.Fixed, std::vector<std::string>{"5.0"});
  EXPECT_EQ(a.Versions, (std::vector<std::string>{"4.0", "4.1"}));

  auto none = convert("PYSEC-1", *rec, Pkg("Packagist", "zope/interface", "1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Affected.empty());
}

TEST(DecodeRecord, WrongTypesDoNotDecode) {
  for (const char* text :
       {"[]", "{", R"({"id": 5})", R"({"aliases": "CVE-1"})", R"({"affected": [{"ranges": {}}]})",
        R"({"severity": [{"score": 9.8}]})", R"({"withdrawn": true})"}) {
    EXPECT_FALSE(DecodeRecord(text)) << text;
  }
  auto ok = DecodeRecord(R"({"id": null, "summary": "s", "aliases": null, "extra": {"x": [1]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Summary, "s");
}

}  // namespace
}  // namespace qv::osv
