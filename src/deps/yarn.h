#pragma once

// yarn.lock in the classic text format and in the format of the newer releases
// ("berry"), and Yarn's own .yarnrc.yml settings.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

struct yarnEntry {
  std::string header;  // first descriptor of the header line
  std::string version;
  std::string resolved;
  std::string resolution;
};

struct yarnrc {
  std::string server;                         // default registry server, "" when never set
  std::map<std::string, std::string> scopes;  // "@scope" -> registry address ("" for none)
  bool scopesUnclear = false;
  bool login = false;

  // The registry host of a package, or the unresolved mark.
  std::string hostFor(std::string_view name) const;
};

std::vector<yarnEntry> yarnEntries(std::string_view text);
bool cutDescriptor(std::string_view descriptor, std::string& name, std::string& range);
std::string yarnDescriptorName(std::string_view descriptor);
std::vector<Package> yarnV1Packages(const std::vector<yarnEntry>& entries);
std::vector<Package> yarnBerryPackages(const std::vector<yarnEntry>& entries, const yarnrc& rc);
yarnrc readYarnrc(const std::string& folder);
void readYarnrcFile(const std::string& path, yarnrc& rc);

// The value of key in a one-line map such as "{ a: 1, b: 2 }", or "".
std::string inlineField(std::string_view text, std::string_view key);

}  // namespace qv::deps
