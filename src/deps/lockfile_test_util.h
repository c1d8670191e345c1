#pragma once

// Compact text forms of reader results, so tests compare whole package lists at once.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "deps/deps.h"
#include "testing/temp_home.h"

namespace qv::deps::testutil {

// "name version source[ registry][ dev][ direct]"
inline std::string Describe(const Package& p) {
  std::string s = fmt::format("{} {} {}", p.Name, p.Version, MarshalText(p.Source));
  if (!p.Registry.empty()) s += " " + p.Registry;
  if (p.Dev) s += " dev";
  if (p.Direct) s += " direct";
  return s;
}

inline std::vector<std::string> Describe(const std::vector<Package>& pkgs) {
  std::vector<std::string> out;
  for (const auto& p : pkgs) out.push_back(Describe(p));
  return out;
}

inline std::vector<std::string> Describe(const Lockfile& lf) {
  if (lf.Err) return {"error: " + lf.Err->Text()};
  if (!lf.Skipped.empty()) return {"skipped: " + lf.Skipped};
  return Describe(lf.Packages);
}

inline std::filesystem::path Fixture(const std::string& rel) {
  return qv::testing::SourceDir() / "src/deps/testdata" / rel;
}

// Copies a fixture folder into dst (created when missing).
inline void CopyFixture(const std::string& rel, const std::filesystem::path& dst) {
  std::filesystem::create_directories(dst);
  std::filesystem::copy(
      Fixture(rel), dst,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qv::deps::testutil
