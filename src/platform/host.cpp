#include "platform/host.h"

#include <charconv>
#include <utility>

#include "base/strings.h"

namespace qv::platform {

namespace {

// A value of os-release: shell-like quoting, backslash escapes inside double quotes.
std::string unquoteValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        char n = v[i + 1];
        if (n == '"' || n == '\\' || n == '$' || n == '`') {
          out += n;
          ++i;
          continue;
        }
      }
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string DisplayNameFor(std::string_view os, const Result<HostFacts>& facts) {
  if (!facts) return std::string(os);
  if (os == "windows") {
    return std::string(TrimAsciiSpace(facts->Platform + " " + facts->PlatformVersion));
  }
  if (os == "darwin") return "macOS " + facts->PlatformVersion;
  return "Linux " + facts->KernelVersion;
}

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimAsciiSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = TrimAsciiSpace(line.substr(0, eq));
    if (key.empty()) continue;
    out[std::string(key)] = unquoteValue(TrimAsciiSpace(line.substr(eq + 1)));
  }
  return out;
}

int64_t ParseBootTime(std::string_view procStat) {
  while (!procStat.empty()) {
    size_t nl = procStat.find('\n');
    std::string_view line = procStat.substr(0, nl);
    procStat = nl == std::string_view::npos ? std::string_view{} : procStat.substr(nl + 1);
    if (line.substr(0, 6) != "btime ") continue;
    std::string_view num = TrimAsciiSpace(line.substr(6));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size() || v < 0) return 0;
    return v;
  }
  return 0;
}

std::string GoArch(std::string_view machine) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"x86_64", "amd64"},
      {"amd64", "amd64"},
      {"aarch64", "arm64"},
      {"arm64", "arm64"},
      {"i386", "386"},
      {"i486", "386"},
      {"i586", "386"},
      {"i686", "386"},
      {"riscv64", "riscv64"},
      {"ppc64le", "ppc64le"},
      {"ppc64", "ppc64"},
      {"s390x", "s390x"},
      {"loongarch64", "loong64"},
      {"mips64", "mips64"},
      {"mips", "mips"},
  };
  for (const auto& [m, go] : table) {
    if (machine == m) return std::string(go);
  }
  if (machine.substr(0, 3) == "arm") return "arm";  // armv6l, armv7l, ...
  return std::string(machine);
}

std::string TrimDeleted(std::string_view link) {
  constexpr std::string_view mark = " (deleted)";
  if (link.size() > mark.size() && link.substr(link.size() - mark.size()) == mark) {
    link.remove_suffix(mark.size());
  }
  return std::string(link);
}

}  // namespace qv::platform
