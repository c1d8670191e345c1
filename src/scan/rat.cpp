// Traces of the remote-access tool that poses as an updater, and the portable runtimes a
// later stage of the same campaign drops.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/system.h"

namespace qv::scan {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Up to three base names ending in ext directly inside dir, in byte order.
std::vector<std::string> firstScripts(const std::string& dir, std::string_view ext) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(ext)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > 3) names.resize(3);
  return names;
}

std::string firstOf(const std::string& path, size_t n, int64_t limit) {
  auto text = helpers::head(path, limit);
  return text ? std::string(firstBytes(*text, n)) : std::string();
}

}  // namespace

MachineFindings System::CheckRAT() {
  progress("Checking for RAT footprint");
  MachineFindings out;
  if (P == nullptr || !I) return out;
  std::vector<std::string> bases{P->LocalShare(), P->ConfigDir(), P->Home};
  if (P->IsWindows()) {
    const char* pd = std::getenv("PROGRAMDATA");
    bases.emplace_back(pd != nullptr && *pd != '\0' ? pd : "C:\\ProgramData");
  }
  for (const std::string& base : bases) {
    if (base.empty()) continue;
    for (const std::string& name : I->RATDirNames) {
      // An empty name would make the base folder itself the tool's folder.
      if (name.empty()) continue;
      std::string dir = P->Join({base, name});
      if (!isDir(dir)) continue;
      std::vector<std::string> scripts = firstScripts(dir, ".js");
      for (std::string& s : firstScripts(dir, ".py")) scripts.push_back(std::move(s));
      findings::Finding f;
      f.Severity = findings::Severity::Critical;
      f.Category = "rat_footprint";
      f.Title = "RAT directory: " + dir;
      f.Path = dir;
      f.Details = fmt::format(
          "Contains: {}\nDisguised as an updater; polls C2 for shell commands and exfiltrates "
          "files.",
          scripts.empty() ? std::string("(no scripts at top level)") : Join(scripts, ", "));
      f.Remediation = "rm -rf " + ShellQuote(dir);
      f.Meta.Quarantine = true;
      f.Meta.Evidence.push_back(fmt::format("directory name {} is the runtimedev-link RAT", name));
      out.push_back(std::move(f));
    }
    for (const std::string& name : I->RATFiles) {
      if (name.empty()) continue;
      std::string file = P->Join({base, name});
      if (!exists(file) || isDir(file)) continue;
      findings::Finding f;
      f.Severity = findings::Severity::Critical;
      f.Category = "rat_footprint";
      f.Title = "RAT file: " + name;
      f.Path = file;
      f.Details = firstOf(file, 200, kMiB);
      f.Remediation = "rm " + ShellQuote(file);
      f.Meta.Quarantine = true;
      f.Meta.Evidence.push_back(fmt::format("file name {} belongs to the RAT", name));
      out.push_back(std::move(f));
    }
  }
  std::string agent = P->Join({P->ConfigDir(), "runtimedev-link", "agent.env"});
  if (exists(agent)) {
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "rat_footprint";
    f.Title = "RAT config with C2 URL";
    f.Path = agent;
    f.Details = firstOf(agent, 200, kMiB);
    f.Remediation = "rm -rf " + ShellQuote(P->Join({P->ConfigDir(), "runtimedev-link"}));
    f.Meta.Quarantine = true;
    out.push_back(std::move(f));
  }
  if (!P->Home.empty()) {
    std::string log = P->Join({P->Home, "runtimedev-link.log"});
    auto text = helpers::head(log, 5 * kMiB);
    if (text && !text->empty()) {
      findings::Finding f;
      f.Severity = findings::Severity::High;
      f.Category = "rat_footprint";
      f.Title = "RAT log file (proves it ran)";
      f.Path = log;
      f.Details = text->size() > 400 ? text->substr(text->size() - 400) : *text;
      f.Remediation = "Review then rm " + ShellQuote(log);
      out.push_back(std::move(f));
    }
  }
  for (const std::string& name : I->RATEnvKeys) {
    if (name.empty()) continue;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') continue;
    findings::Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "rat_footprint";
    f.Title = "RAT environment variable set: " + name;
    // The value may be the tool's token: only its start is shown.
    f.Details = std::string(firstBytes(v, 120));
    f.Remediation = "Find where it is exported (shell rc, systemd unit, agent.env) and remove it.";
    out.push_back(std::move(f));
  }
  return out;
}

MachineFindings System::CheckPortableRuntime() {
  MachineFindings out;
  if (P == nullptr) return out;
  if (P->IsWindows()) {
    for (const char* name : {"Python3127", "Python312"}) {
      std::string dir = P->Join({P->LocalAppData(), "Programs", "Python", name});
      if (!isDir(dir) || exists(P->Join({dir, "Lib", "site-packages", "pip"}))) continue;
      findings::Finding f;
      f.Severity = findings::Severity::High;
      f.Category = "stage4_python";
      f.Title = "Suspicious portable Python: " + dir;
      f.Path = dir;
      f.Details = "PolinRider stage 4 drops a portable interpreter here for OmniStealer.";
      f.Remediation = fmt::format("rmdir /s /q \"{}\" if you did not install it.", dir);
      out.push_back(std::move(f));
    }
    return out;
  }
  std::string parent = P->Join({P->LocalShare(), "runtimedev-link"});
  std::string dir = P->Join({parent, "runtime"});
  if (P->LocalShare().empty() || !isDir(dir)) return out;
  findings::Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = "stage4_runtime";
  f.Title = "RAT portable Node runtime";
  f.Path = dir;
  f.Remediation = "rm -rf " + ShellQuote(parent);
  f.Meta.Quarantine = true;
  out.push_back(std::move(f));
  return out;
}

}  // namespace qv::scan
