#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "findings/findings.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "protect/protect.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::protect::testutil {

namespace fs = std::filesystem;

// A small indicator set: "SIG-2026" marks a payload.
inline iocs::IOCsPtr TestIOCs() {
  static iocs::IOCsPtr set = [] {
    auto r = iocs::Parse(R"({
      "version": "2026.12.05.1",
      "literal_signatures": ["SIG-2026"],
      "marker_regexes": ["QVMARK[0-9]+"],
      "config_files": ["next.config.js"]
    })",
                         "test");
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return set;
}

// A protector on a temporary home, with an Info whose child programs go to a fake runner.
struct Fixture {
  testing::TempHome home;
  testing::TempDir tree;
  testing::FakeRunner runner;
  platform::Info info;
  std::unique_ptr<Protector> prot;

  explicit Fixture(bool dryRun = false, std::string os = "linux") {
    info.OS = std::move(os);
    info.Home = home.Home().string();
    info.runner = runner.AsRunner();
    prot = New(info, TestIOCs(), home.DataDir().string(), nullptr, dryRun);
  }
  std::string Write(const std::string& rel, const std::string& content) const {
    return tree.Write(rel, content).string();
  }
  std::string Path(const std::string& rel) const { return (tree.Path() / rel).string(); }
};

inline findings::Finding FileFinding(const std::string& path,
                                     std::string category = "config_injection") {
  findings::Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = std::move(category);
  f.Title = "Injected loader in " + path;
  f.Path = path;
  f.Meta.Quarantine = true;
  f.Meta.Evidence = {"literal signature \"SIG-2026\""};
  return f;
}

// The last history line; an empty history fails the test.
inline Entry Last(const Protector& p) {
  auto all = p.Entries();
  if (all.empty()) {
    ADD_FAILURE() << "the history is empty";
    return {};
  }
  return all.back();
}

// Every entry below root, not following links: relative path to "L:" + link text,
// "D" for a folder, or "F<mode>:" + content.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  auto one = [&](const fs::path& p, const std::string& rel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "L:" + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "D";
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = "F" + std::to_string(st.st_mode & 0777) + ":" + testing::ReadFile(p);
    } else {
      out[rel] = "other";
    }
  };
  one(root, ".");
  if (!fs::is_directory(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Not fs::relative: it would resolve the links.
    one(it->path(), it->path().string().substr(root.string().size() + 1));
  }
  return out;
}

}  // namespace qv::protect::testutil
