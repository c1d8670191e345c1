// osv_bench [LOCKFILE]: the dependency audit of one lockfile (read, OSV look-up, upgrade
// advice) against a loopback OSV service that answers 50 vulnerabilities, with the time
// and the number of requests of a first run (empty cache) and a second (cache filled).
// Without LOCKFILE it audits the largest real lockfile of the test fixtures (run it from
// the source folder or set QV_SOURCE_DIR) and then a
// generated package-lock.json of 1,000 packages.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "advice/advice.h"
#include "base/json.h"
#include "base/path.h"
#include "deps/deps.h"
#include "helpers/helpers.h"
#include "osv/osv.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
using qv::Json;

constexpr int kVulns = 50;

// Answers 50 records spread over the packages it is asked about first, each rated
// CRITICAL and with a fix.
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
    s.Post("/v1/querybatch", [this](const httplib::Request& req, httplib::Response& res) {
      ++batches;
      Json in = Json::parse(req.body);
      const auto& queries = in["queries"];
      Json results = Json::array();
      for (const auto& q : queries) {
        names_.push_back(q["package"]["name"].get<std::string>());
        results.push_back({{"vulns", Json::array()}});
      }
      // The 50 records go round the packages of the first batch.
      for (; given_ < kVulns && !queries.empty(); ++given_) {
        size_t at = static_cast<size_t>(given_) % queries.size();
        results[at]["vulns"].push_back({{"id", fmt::format("GHSA-bench-{}", given_)}});
        owner_.push_back(names_[names_.size() - queries.size() + at]);
      }
      res.set_content(qv::DumpJson(Json{{"results", results}}), "application/json");
    });
    s.Get("/v1/vulns/GHSA-bench-(\\d+)", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      ++fetches;
      size_t n = std::stoul(req.matches[1]);
      std::string name = n < owner_.size() ? owner_[n] : "";
      Json rec = {
          {"id", fmt::format("GHSA-bench-{}", n)},
          {"summary", "bench vulnerability"},
          {"aliases", {fmt::format("CVE-2026-{}", 1000 + n)}},
          {"severity", Json::array({{{"type", "CVSS_V3"},
                                     {"score", "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"}}})},
          {"affected",
           Json::array({{{"package", {{"ecosystem", "npm"}, {"name", name}}},
                         {"ranges",
                          Json::array({{{"type", "SEMVER"},
                                        {"events", Json::array({{{"introduced", "0"}},
                                                                {{"fixed", "999.0.0"}}})}}})}}})}};
      res.set_content(qv::DumpJson(rec), "application/json");
    });
    srv_.Start();
    ::listen(sock_, SOMAXCONN);
  }
  std::string URL() const { return srv_.URL(); }

  std::atomic<int> batches{0};
  std::atomic<int> fetches{0};

 private:
  int given_ = 0;
  std::vector<std::string> names_;  // package names in query order (batches run one by one)
  std::vector<std::string> owner_;  // the package of each record
  socket_t sock_ = -1;
  qv::testing::LoopbackServer srv_;
};

void audit(const std::string& path, const std::string& label) {
  FakeOSV osv;
  qv::testing::TempDir cache;
  qv::osv::Client client;
  client.API = osv.URL();
  client.HTTP = std::make_shared<qv::helpers::HttpClient>();
  client.CacheDir = (cache.Path() / "deps-cache").string();

  for (const char* round : {"first run, empty cache", "second run, cache filled"}) {
    int batches0 = osv.batches, fetches0 = osv.fetches;
    auto start = std::chrono::steady_clock::now();
    auto lf = qv::deps::ParseFile(path);
    if (!lf || lf->Err) {
      fmt::print(stderr, "osv_bench: cannot read {}\n", path);
      return;
    }
    std::string key = qv::helpers::SHA256(path);
    auto vulns = client.Check(key, lf->Packages);
    if (!vulns) {
      fmt::print(stderr, "osv_bench: {}\n", vulns.error().Text());
      return;
    }
    auto advice = qv::advice::Advise(qv::DirName(path), lf->Packages, *vulns, *lf);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    size_t pub = 0;
    for (const auto& p : lf->Packages) pub += p.Source == qv::deps::Source::Public;
    fmt::print(
        "{} ({}): {} packages, {} public; {} advisories; {} batch requests, {} record "
        "fetches; {:.1f} ms\n",
        label, round, lf->Packages.size(), pub, advice.Advisories.size(), osv.batches - batches0,
        osv.fetches - fetches0, ms);
  }
}

// A package-lock.json (version 3) of n public packages.
std::string generatedLockfile(const fs::path& dir, int n) {
  Json packages = Json::object();
  Json root = {{"name", "bench"}, {"version", "1.0.0"}, {"dependencies", Json::object()}};
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("bench-pkg-{}", i);
    root["dependencies"][name] = "^1.0.0";
    packages["node_modules/" + name] = {
        {"version", "1.0.0"},
        {"resolved", fmt::format("https://registry.npmjs.org/{0}/-/{0}-1.0.0.tgz", name)},
        {"integrity", "sha512-AAAA"}};
  }
  Json all = Json::object();
  all[""] = root;
  for (auto& [k, v] : packages.items()) all[k] = v;
  Json doc = {{"name", "bench"},
              {"version", "1.0.0"},
              {"lockfileVersion", 3},
              {"requires", true},
              {"packages", all}};
  fs::path p = dir / "package-lock.json";
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::string text = qv::DumpJson(doc);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return p.string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    fmt::print(stderr, "usage: osv_bench [LOCKFILE]\n");
    return 2;
  }
  if (argc == 2) {
    audit(argv[1], argv[1]);
    return 0;
  }
  // The readers go by the file name, so the fixture is audited under its real name.
  qv::testing::TempDir real;
  fs::create_directories(real.Path() / "app");
  fs::copy_file(qv::testing::SourceDir() / "src/deps/testdata/npm/package-lock.v2.json",
                real.Path() / "app" / "package-lock.json");
  audit((real.Path() / "app" / "package-lock.json").string(),
        "src/deps/testdata/npm/package-lock.v2.json");
  qv::testing::TempDir generated;
  audit(generatedLockfile(generated.Path(), 1000), "generated package-lock.json");
  return 0;
}
