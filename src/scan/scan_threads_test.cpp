#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "findings/findings.h"
#include "scan/clean_cache.h"
#include "scan/repo.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

iocs::IOCsPtr builtinSet() {
  static const iocs::IOCsPtr set = [] {
    auto r = iocs::Load("");
    EXPECT_TRUE(r.has_value());
    return *r;
  }();
  return set;
}

// Every field of every finding, in order.
std::vector<std::string> dump(const Findings& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(DumpJson(findings::ToJson(f)));
  return out;
}

// A project with folders of clean and infected files of every kind the folder scan reports:
// signatures, markers, hidden and invisible code, a large config, a disguised font, a
// poisoned lockfile entry, and weak findings that a stronger one on the same file covers.
void writeProject(const testing::TempDir& t, const std::string& under, int folders) {
  const std::string hidden = std::string(200, ' ') + "require('child_process').exec(cmd);\n";
  std::string invisible = "const s = `";
  for (int i = 0; i < 20; ++i) invisible += "\u200b";
  invisible += "`;\neval(Buffer.from(s, 'base64').toString());\n";
  const std::string obfuscated =
      "var _0x1a2b=['\\x61\\x62','\\x63'];(function(_0x3c4d,_0x5e6f){while(!![]){try{"
      "parseInt(_0x1a2b[0]);}catch(e){}}})();eval(_0x1a2b[1]);\n"
      "global['_V']='7-test';\n";
  const std::string root = under.empty() ? "" : under + "/";
  t.Write(root + "package.json", R"({"name":"fixture","version":"1.0.0"})");
  t.Write(root + "package-lock.json",
          R"({"name":"fixture","lockfileVersion":3,"packages":{"":{"name":"fixture"},)"
          R"("node_modules/chalk":{"version":"5.6.1"}}})");
  t.Write(root + "next.config.js",
          "module.exports = {};\n" + std::string(5000, '/') + "\nglobal['_V'] = '7-test';\n");
  t.Write(root + "server.js", "require('http');\n");
  t.Write(root + "index.js", "global['!'] = '8-st12';\n");
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root + "lib/part" + std::to_string(d) + "/";
    for (int k = 0; k < 8; ++k) {
      t.Write(dir + "clean" + std::to_string(k) + ".js",
              "export const n" + std::to_string(k) + " = " + std::to_string(d * k) + ";\n");
    }
    switch (d % 6) {
      case 0:
        t.Write(dir + "sig.js", "var x = 1; global['_V'] = '7-test';\n");
        break;
      case 1:
        t.Write(dir + "pad.js", "module.exports = 1;" + hidden);
        break;
      case 2:
        t.Write(dir + "zw.ts", invisible);
        break;
      case 3:
        t.Write(dir + "obf.js", obfuscated);
        break;
      case 4:
        t.Write(dir + "fa-solid-900.woff2", "global['_V'] = '7-test'; require('child_process');\n");
        break;
      default:
        t.Write(dir + "notes.md", "# notes\n" + std::string(600, 'x') + "\n");
        break;
    }
  }
  // Links are never followed by the walk, a FIFO named like a source file is passed over,
  // and a file over 8 MiB is left to the config and entry file checks.
  const fs::path base = t.Path() / (under.empty() ? "." : under);
  fs::create_directory_symlink(base / "lib/part0", base / "lib/linked");
  fs::create_symlink(base / "lib/part0/sig.js", base / "lib/linked.js");
  ASSERT_EQ(::mkfifo((base / "lib/pipe.js").c_str(), 0600), 0);
  t.Write(root + "lib/big.js", std::string(9 << 20, ' ') + "global['_V'] = '7-test';\n");
}

struct scanResult {
  std::vector<std::string> found;
  int64_t filesChecked = 0;
};

scanResult scanWith(const fs::path& dir, int threads, bool deep, CleanFiles* cache = nullptr,
                    const std::vector<std::string>& exclude = {}) {
  Repo r = NewRepo(dir.string(), nullptr, builtinSet());
  r.Threads = threads;
  r.Deep = deep;
  r.Exclude = exclude;
  r.CleanFiles = cache;
  scanResult out;
  out.found = dump(r.ScanRepo(r.Root, false));
  out.filesChecked = r.FilesChecked;
  return out;
}

TEST(ThreadedScan, SameFindingsInTheSameOrderOnOneAndOnEightThreads) {
  struct Case {
    const char* name;
    std::string under;  // where the project sits below the scanned folder
    int folders;
    bool deep;
    std::string exclude;  // below the scanned folder
  };
  for (const Case& c : std::vector<Case>{
           {"one small folder", "", 1, false, ""},
           {"many folders", "", 60, false, ""},
           {"dependencies walked when deep", "node_modules/dep", 40, true, ""},
           {"excluded folder", "", 30, false, "lib/part3"},
       }) {
    testing::TempDir t;
    writeProject(t, c.under, c.folders);
    std::vector<std::string> exclude;
    if (!c.exclude.empty()) exclude.push_back((t.Path() / c.exclude).string());
    const scanResult one = scanWith(t.Path(), 1, c.deep, nullptr, exclude);
    ASSERT_FALSE(one.found.empty()) << c.name;
    for (int run = 0; run < 3; ++run) {
      const scanResult eight = scanWith(t.Path(), 8, c.deep, nullptr, exclude);
      EXPECT_EQ(eight.found, one.found) << c.name;
      EXPECT_EQ(eight.filesChecked, one.filesChecked) << c.name;
    }
  }
}

TEST(ThreadedScan, FindingKindsOfTheFixtureAreAllReported) {
  testing::TempDir t;
  writeProject(t, "", 12);
  Repo r = NewRepo(t.Path().string(), nullptr, builtinSet());
  r.Threads = 8;
  std::vector<std::string> kinds;
  for (const auto& f : r.ScanRepo(r.Root, false)) {
    if (std::find(kinds.begin(), kinds.end(), f.Category) == kinds.end()) {
      kinds.push_back(f.Category);
    }
  }
  for (const char* want : {"config_injection", "file_anomaly", "hidden_code", "invisible_code",
                           "compromised_package"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), want), kinds.end()) << want;
  }
}

TEST(ThreadedScan, SharedCleanCacheGivesTheSameFindingsOnTheNextScan) {
  testing::TempDir t;
  writeProject(t, "", 30);
  CleanFiles cache;
  const scanResult first = scanWith(t.Path(), 8, false, &cache);
  const scanResult again = scanWith(t.Path(), 8, false, &cache);
  const scanResult single = scanWith(t.Path(), 1, false);
  EXPECT_EQ(first.found, single.found);
  EXPECT_EQ(again.found, single.found);
  EXPECT_EQ(again.filesChecked, single.filesChecked);
}

TEST(ThreadedScan, ProgressIsReportedFromTheCallersThreadOnly) {
  testing::TempDir t;
  for (const char* p : {"a", "b", "c"}) writeProject(t, p, 20);
  std::vector<std::string> results[2];
  for (int i = 0; i < 2; ++i) {
    Repo r = NewRepo(t.Path().string(), nullptr, builtinSet());
    r.Threads = i == 0 ? 1 : 8;
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> folders;
    r.OnProgress = [&](int, int, const std::string& folder) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      folders.push_back(folder);
    };
    ScanAllResult res = r.ScanAll({}, {});
    EXPECT_EQ(res.Total, 3);
    EXPECT_EQ(folders.size(), 4u);
    results[i] = dump(res.Found);
  }
  EXPECT_EQ(results[1], results[0]);
}

}  // namespace
}  // namespace qv::scan
