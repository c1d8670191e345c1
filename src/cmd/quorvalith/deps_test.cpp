/*
 * Runs the `deps` command end to end through the Cli fixture and checks its exit code, screen text
 * and JSON report. The Deps fixture lays out sample projects, and serveOSV starts a loopback
 * server and points osvAPI at it, so it must be called before run in tests that expect answers.
 * The request counter shows whether anything was sent. MergeMalware calls the merge directly, with
 * findings built by mk.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "cli_fixture.h"
#include "deps_cmd.h"
#include "testing/child.h"

namespace {

using qv::cli::test::Cli;
using qv::cli::test::Outcome;
using qv::findings::Finding;
using qv::findings::Severity;
namespace fs = std::filesystem;

std::string fixture(const std::string& rel) {
  return qv::testing::ReadFile(qv::testing::SourceDir() / "src/deps/testdata" / rel);
}

// Tests pick their input by directory: the whole work folder includes the broken and unsupported
// lockfiles, while "web" alone gives a run without problem lines.
class Deps : public Cli {
 protected:
  // Two projects with real lockfiles, one broken lockfile and one unsupported.
  void SetUp() override {
    Cli::SetUp();
    work_.Write("web/package-lock.json", fixture("npm/package-lock.v3.json"));
    work_.Write("shop/composer.lock", fixture("composer/app/composer.lock"));
    work_.Write("shop/composer.json", fixture("composer/app/composer.json"));
    work_.Write("broken/package-lock.json", "{ not json");
    // The length is passed because the text starts with a zero byte: the plain constructor would
    // stop there and write an empty file. The five bytes are 0, 1, b, u and n.
    work_.Write("tool/bun.lockb", std::string("\0\1bun", 5));
  }

  // An OSV stand-in that counts requests and lists chalk as malware.
  void serveOSV() {
    osv_.Server().Post(
        "/v1/querybatch", [this](const httplib::Request& req, httplib::Response& res) {
          ++requests_;
          auto body = qv::ParseJson(req.body);
          qv::Json results = qv::Json::array();
          // One result is pushed for every query, in order, with an empty object for "no match".
          // runDepsCheckCache pairs answers with packages by position, so leaving one out would
          // shift the later ones.
          for (const auto& q : (*body)["queries"]) {
            if (q["package"]["name"] == "chalk") {
              // The batch answer carries the id alone; the summary and affected versions come from
              // the second route.
              results.push_back({{"vulns", {{{"id", "MAL-2025-1"}}}}});
            } else {
              results.push_back(qv::Json::object());
            }
          }
          res.set_content(qv::DumpJson(qv::Json{{"results", results}}), "application/json");
        });
    osv_.Server().Get("/v1/vulns/MAL-2025-1", [this](const httplib::Request&,
                                                     httplib::Response& res) {
      ++requests_;
      res.set_content(
          R"({"id":"MAL-2025-1","summary":"Malicious code in chalk","affected":[{"package":{"ecosystem":"npm","name":"chalk"},"versions":["4.1.2"]}]})",
          "application/json");
    });
    osv_.Start();
    // Set after Start, once the server is listening.
    qv::cli::osvAPI = osv_.URL();
  }

  qv::testing::LoopbackServer osv_;
  // Atomic because the handlers run on the server's threads while the test reads the count.
  std::atomic<int> requests_{0};
};

// Passes both network flags to show that the offline one wins. The server runs anyway, so a stray
// request would be counted instead of merely failing.
TEST_F(Deps, OfflineReadsTheLockfilesAndSendsNothing) {
  serveOSV();
  const std::string out = (work_.Path() / "deps.json").string();
  const Outcome o = run({"deps", "--offline", "--online", "--json", out, work_.Path().string()});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(requests_, 0);
  EXPECT_EQ(fetches_, 0);
  EXPECT_NE(o.out.find("  + No malicious packages found.\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  i Known security holes were not looked up. To look them up on OSV.dev: "
                       "quorvalith deps --online\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("  i Couldn't read 1 lockfile: " +
                       (work_.Path() / "broken/package-lock.json").string()),
            std::string::npos)
      << o.out;
  EXPECT_NE(
      o.out.find("  i Skipped 1 lockfile: " + (work_.Path() / "tool/bun.lockb").string() + " ("),
      std::string::npos);
  auto doc = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // Compares names and order. The last two keys are there because the work folder holds a broken
  // and an unsupported lockfile.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "generated", "online", "findings",
                                            "advisories", "skipped_private", "skipped_unknown",
                                            "unreadable", "unsupported"}));
  EXPECT_EQ((*doc)["online"], false);
  EXPECT_EQ((*doc)["findings"], qv::Json::array());
  // Above zero although nothing was looked up, as packages are counted before the look-up step.
  EXPECT_GT((*doc)["skipped_unknown"].get<int>(), 0);
  EXPECT_EQ((*doc)["unsupported"][0]["path"], (work_.Path() / "tool/bun.lockb").string());
}

// Follows an OSV malware hit from the server to the findings, the report and exit code 1.
TEST_F(Deps, OnlineMalwareHitIsAFindingAndExitsOne) {
  serveOSV();
  const std::string out = (work_.Path() / "deps.json").string();
  const Outcome o = run({"deps", "--online", "--json", out, (work_.Path() / "web").string()});
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_GT(requests_, 0);
  EXPECT_NE(o.out.find("[CRITICAL] Malicious package in package-lock.json: chalk@4.1.2"),
            std::string::npos)
      << o.out;
  // Malware goes to the findings and ordinary holes to the advisories, so this line appears beside
  // a critical finding.
  EXPECT_NE(o.out.find("No packages with serious known holes found."), std::string::npos);
  auto doc = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["online"], true);
  EXPECT_EQ((*doc)["findings"][0]["category"], "malicious_package");
  // Only "web" was given, so no lockfile failed and the key is left out.
  EXPECT_FALSE(doc->contains("unreadable"));
  // The answers were cached in the home folder.
  EXPECT_TRUE(fs::exists(home_.DataDir() / "deps-cache"));
}

// No server is started here. The failed look-up changes the message but not the exit code, which
// depends on the findings alone.
TEST_F(Deps, FailedLookupAsksForTheConnection) {
  const Outcome o = run({"deps", "--online", (work_.Path() / "web").string()});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("  i Please check your internet connection and try again.\n"),
            std::string::npos)
      << o.out;
}

// The package resolves to a registry of its own, which makes it private: it is counted and left
// out of the query. As it is the only dependency, not one request is made.
TEST_F(Deps, PrivatePackagesAreCountedAndNeverSent) {
  serveOSV();
  work_.Write("corp/package-lock.json", R"({
  "name": "corp", "version": "1.0.0", "lockfileVersion": 3,
  "packages": {
    "": {"name": "corp", "version": "1.0.0", "dependencies": {"@corp/secret": "1.0.0"}},
    "node_modules/@corp/secret": {
      "version": "1.0.0",
      "resolved": "https://npm.corp.example/@corp/secret/-/secret-1.0.0.tgz"
    }
  }
})");
  const std::string out = (work_.Path() / "deps.json").string();
  const Outcome o = run({"deps", "--online", "--json", out, (work_.Path() / "corp").string()});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(requests_, 0);
  EXPECT_NE(o.out.find("1 package skipped (private registry). Checked with OSV.dev."),
            std::string::npos)
      << o.out;
  auto doc = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["skipped_private"], 1);
  // Still true: the look-up was allowed and nothing failed, even though there was nothing to send.
  EXPECT_EQ((*doc)["online"], true);
}

TEST_F(Deps, NoLockfileNoReport) {
  fs::create_directories(work_.Path() / "none");
  const std::string out = (work_.Path() / "deps.json").string();
  // No directory is passed, so the command searches the current one; it has to be an empty folder
  // for this test.
  fs::current_path(work_.Path() / "none");
  const Outcome o = run({"deps", "--json", out});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "  i No lockfiles found.\n");
  EXPECT_FALSE(fs::exists(out));
  // JSON output turns the question off, and consent is settled before the search for lockfiles, so
  // a count here would mean that rule broke.
  EXPECT_EQ(asked_, 0);
}

// The answer is "no" on purpose: a refusal must be remembered as well. The second run finds it in
// the config file and does not ask, which leaves the count at 1.
TEST_F(Deps, ConsentIsAskedOnceAndSaved) {
  // The question is put only when input is a terminal, so the test has to claim that it is.
  qv::cli::stdinIsTerminal = [] { return true; };
  qv::cli::askYesNo = [this](const std::string& q) {
    ++asked_;
    EXPECT_EQ(q,
              "Check your public packages for known security holes with OSV.dev? Only package "
              "names and versions are sent.");
    return false;
  };
  run({"deps", (work_.Path() / "web").string()});
  run({"deps", (work_.Path() / "web").string()});
  EXPECT_EQ(asked_, 1);
  EXPECT_NE(qv::testing::ReadFile(home_.DataDir() / "config.json").find("\"deps_online\": false"),
            std::string::npos);
}

// Fills only the fields that the merge tests depend on; the rest keep their defaults.
Finding mk(std::string category, Severity sev, std::string title, std::string path,
           std::string details = "") {
  Finding f;
  f.Category = std::move(category);
  f.Severity = sev;
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Details = std::move(details);
  return f;
}

TEST(MergeMalware, RaisesSkipsAndAdds) {
  const std::string lock = "/p/package-lock.json";
  const Finding hitLock = mk("malicious_package", Severity::Critical,
                             "Malicious package in package-lock.json: evil@1.0.0", lock, "MAL-1");
  const Finding copy = mk("malicious_package", Severity::Critical,
                          "Installed copy of malicious package evil@1.0.0", "/p/node_modules/evil");
  // The lockfile's finding comes first because mergeMalware judges the hit by its first entry.
  const qv::cli::MalHit hit{lock, "evil", {hitLock, copy}};
  // A new hit adds both findings. A Warning with the same key is raised in place and only the copy
  // is added, giving 2 in total and 1 added. "EVIL" in the same lockfile matches "evil" regardless
  // of case and drops the hit. The same name in /q/yarn.lock doesn't, so 1 given plus 2 added
  // makes 3.
  struct Case {
    std::string name;
    std::vector<Finding> given;
    size_t total, added;
    Severity firstSeverity;
  } cases[] = {
      {"new hit", {}, 2, 2, Severity::Critical},
      {"raised",
       {mk("malicious_package", Severity::Warning, hitLock.Title, lock)},
       2,
       1,
       Severity::Critical},
      {"already compromised",
       {mk("compromised_package", Severity::High, "Compromised package in lockfile: EVIL@1.0.0",
           lock)},
       1,
       0,
       Severity::High},
      {"compromised elsewhere",
       {mk("compromised_package", Severity::High, "Compromised package: evil", "/q/yarn.lock")},
       3,
       2,
       Severity::High},
  };
  for (const auto& c : cases) {
    auto m = qv::cli::mergeMalware(c.given, {hit});
    EXPECT_EQ(m.all.size(), c.total) << c.name;
    EXPECT_EQ(m.added.size(), c.added) << c.name;
    // Given findings keep their place at the front, so entry 0 is the given one if there was any,
    // otherwise the hit's own.
    EXPECT_EQ(m.all[0].Severity, c.firstSeverity) << c.name;
  }
  auto raised = qv::cli::mergeMalware(
      {mk("malicious_package", Severity::Warning, hitLock.Title, lock)}, {hit});
  // A raise must bring the hit's details along, not just its severity.
  EXPECT_EQ(raised.all[0].Details, "MAL-1");
}

// A folder that cannot be listed is named, not taken for one without lockfiles; run as the
// user nobody, since root reads anything.
TEST_F(Deps, FolderThatCannotBeReadIsNamed) {
  work_.Write("locked/proj/package-lock.json", fixture("npm/package-lock.v3.json"));
  const std::string locked = (work_.Path() / "locked").string();
  ::chmod(locked.c_str(), 0700);
  shareWithNobody();
  const std::string json = (home_.DataDir() / "deps.json").string();  // nobody's to write
  // The command runs in a child process, so its output and exit code are handed back and checked
  // here in the parent.
  auto child = qv::testing::AsNobody([&](std::string& out) {
    const Outcome o = run({"deps", "--offline", "--json", json, locked});
    out = o.out;
    return o.code;
  });
  if (!child) GTEST_SKIP() << "cannot change users here";
  EXPECT_EQ(child->code, 0) << child->out;
  // The lockfile sits below the locked folder and can't be found. Only the list of unread folders
  // keeps the command from reporting that there are none.
  EXPECT_EQ(child->out.find("No lockfiles found."), std::string::npos) << child->out;
  EXPECT_NE(child->out.find("  i Couldn't read 1 folder: " + locked + " (Permission denied)\n"),
            std::string::npos)
      << child->out;
  auto doc = qv::ParseJson(qv::testing::ReadFile(json));
  ASSERT_TRUE(doc) << child->out;
  // The report holds the bare path; the reason in brackets belongs to the screen text.
  EXPECT_EQ((*doc)["unreadable"], qv::Json::array({locked}));
}

}  // namespace
