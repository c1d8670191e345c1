#include "scan/repo.h"

#include <filesystem>

namespace qv::scan {

// Not built yet: the frame finds nothing.
Repo NewRepo(const std::string& root, ui::UI* ui, iocs::IOCsPtr I) {
  Repo r;
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  r.Root = ec ? root : abs.lexically_normal().string();
  r.UI = ui;
  r.I = std::move(I);
  r.JSAll = true;
  return r;
}

Repo Repo::walkerFor(const std::string& root) const {
  Repo w;
  w.Root = root;
  w.Deep = Deep;
  w.Exclude = Exclude;
  return w;
}

void Repo::walkDirs(const Visitor&) const {}
std::pair<std::vector<std::string>, std::vector<std::string>> Repo::Discover() const { return {}; }
Findings Repo::ScanRepo(const std::string&, bool) { return {}; }
Findings Repo::ScanFile(const std::string&) { return {}; }
ScanAllResult Repo::ScanAll(const std::vector<std::string>&, const std::vector<std::string>&) {
  return {};
}

}  // namespace qv::scan
