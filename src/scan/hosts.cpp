// Hosts-file lines that send public package and code hosts somewhere else.
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/system.h"
#include "scan/traces.h"

namespace qv::scan {

const std::vector<std::string> publicHosts = {"registry.npmjs.org", "github.com", "nodejs.org",
                                              "pypi.org"};

std::vector<std::string> hostsRedirects(std::string_view text,
                                        const std::vector<std::string>& maliciousHosts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = TrimAsciiSpace(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    bool sink =
        line.starts_with("0.0.0.0") || line.starts_with("127.0.0.1") || line.starts_with("::1");
    if (sink && containsAny(line, maliciousHosts)) continue;
    if (containsAny(line, publicHosts)) out.emplace_back(line);
  }
  return out;
}

MachineFindings System::CheckHosts() {
  MachineFindings out;
  if (P == nullptr) return out;
  // System files are looked up below SysRoot when one is set, as the start-up checks do.
  std::string path = P->HostsFile();
  if (!P->IsWindows() && !P->SysRoot.empty()) path = P->SysRoot + path;
  auto text = helpers::head(path, 5 * 1024 * 1024);
  if (!text) return out;
  for (std::string& line :
       hostsRedirects(*text, I ? I->MaliciousHosts : std::vector<std::string>{})) {
    findings::Finding f;
    f.Severity = findings::Severity::High;
    f.Category = "hosts_tampering";
    f.Title = "Hosts file redirects a package registry";
    f.Path = path;
    f.Details = std::move(line);
    f.Remediation = "Edit " + path + " and remove the line.";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::scan
