#include "support.h"

#include <fstream>
#include <memory>

#include "testing/temp_home.h"

namespace qv::fuzz {

namespace fs = std::filesystem;

std::vector<std::string_view> Parts(std::string_view data, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = data.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + kPartSeparator.size());
  }
  out.push_back(data);
  return out;
}

const fs::path& Root() {
  // Static, so its destructor restores the environment and removes the folder at exit.
  static testing::TempHome home;
  return home.Root();
}

std::string Put(const std::string& rel, std::string_view content) {
  fs::path p = Root() / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string PutPart(const std::string& rel, const std::vector<std::string_view>& parts, size_t i) {
  if (i < parts.size()) return Put(rel, parts[i]);
  fs::path p = Root() / rel;
  std::error_code ec;
  fs::remove(p, ec);
  return p.string();
}

std::string Fresh(const std::string& rel) {
  fs::path p = Root() / rel;
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p, ec);
  return p.string();
}

}  // namespace qv::fuzz
