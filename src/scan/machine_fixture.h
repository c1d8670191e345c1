#pragma once

// A machine for the scanner tests: a temporary home, a fake runner, the built-in indicator
// set and the fixtures of testdata/machine2 (fixture2).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scan/system.h"
#include "testing/fake_runner.h"
#include "testing/samples.h"
#include "testing/temp_home.h"

namespace qv::scan {

inline iocs::IOCsPtr builtinSet() {
  static iocs::IOCsPtr set = [] {
    auto r = iocs::Parse(iocs::BuiltinJSON(), "bundled");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }();
  return set;
}

inline std::filesystem::path fixture2(const std::string& rel) {
  return testing::SourceDir() / "src/scan/testdata/machine2" / rel;
}

struct Machine2 {
  testing::TempHome home;
  testing::FakeRunner runner;
  platform::Info info;
  ui::UI quiet = ui::UI::New(false, true);
  System sys;

  explicit Machine2(std::string os = "linux") {
    info.OS = std::move(os);
    info.Home = home.Home().string();
    info.runner = runner.AsRunner();
    info.SysRoot = (home.Root() / "sysroot").string();
    info.ProcRoot = (home.Root() / "noproc").string();
    sys.P = &info;
    sys.UI = &quiet;
    sys.I = builtinSet();
  }
  std::filesystem::path at(const std::string& rel) const { return home.Home() / rel; }
  // Writes a file below the home folder, creating its folders.
  std::filesystem::path write(const std::string& rel, const std::string& text) const {
    auto p = at(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Copies a fixture file or folder to rel below the home folder, samples under their real
  // names.
  std::filesystem::path copy(const std::string& from, const std::string& rel) const {
    auto p = at(rel);
    testing::CopySamples(fixture2(from), p);
    return p;
  }
};

}  // namespace qv::scan
