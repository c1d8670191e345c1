// The machine scanner's frame: the order of its checks and what they share.
#include "scan/system.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"

namespace qv::scan {

using namespace std::chrono_literals;

findings::Finding incompleteFinding(std::string_view subject, std::string_view reason) {
  findings::Finding f;
  f.Severity = findings::Severity::Warning;
  f.Category = "system_check_incomplete";
  f.Title = fmt::format("Could not check {}", subject);
  f.Details = fmt::format("The list of {} could not be read ({}), so they were not checked.",
                          subject, reason);
  f.Remediation =
      "Run the scan again. If this keeps happening, run it as the user who started those "
      "programs, or with administrator rights.";
  return f;
}

bool containsAny(std::string_view text, const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

void System::progress(std::string_view msg) const {
  if (UI != nullptr) UI->Progress(msg);
}

// A program that is missing, or that says there is nothing to list, leaves nothing to
// check. Any other failure (a time-out included) means the entries were not read, which
// must not pass for a clean result.
System::listing System::runListing(std::string_view program, const std::vector<std::string>& args,
                                   const std::vector<std::string_view>& nothingToCheck) const {
  listing l;
  if (P == nullptr) return l;
  platform::RunResult r = P->RunRC(15s, std::string(program), args);
  l.out = r.out;
  if (r.code == 0 || r.code == 127) return l;
  for (std::string_view n : nothingToCheck) {
    if (r.err.find(n) != std::string::npos || r.out.find(n) != std::string::npos) return l;
  }
  l.failed = true;
  std::string_view first = TrimAsciiSpace(r.err);
  first = first.substr(0, first.find('\n'));
  if (r.code == -1) {
    l.reason = fmt::format("{} did not finish", program);
  } else if (!first.empty()) {
    l.reason = fmt::format("{} exited with code {}: {}", program, r.code, first.substr(0, 200));
  } else {
    l.reason = fmt::format("{} exited with code {}", program, r.code);
  }
  return l;
}

MachineFindings System::ScanAll(bool force) {
  MachineFindings out;
  auto add = [&out](MachineFindings more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  add(CheckProcesses());
  add(CheckNetwork());
  add(CheckRAT());
  add(CheckCron());
  add(CheckSystemdUser());
  add(CheckXDGAutostart());
  add(CheckLaunchd());
  add(CheckWindowsTasks());
  add(CheckShellRC());
  add(CheckEditorInjection());
  add(CheckHosts());
  add(CheckPortableRuntime());
  bool infected = force;
  for (const findings::Finding& f : out) {
    if (f.Severity >= findings::Severity::High) infected = true;
  }
  add(CheckCredentials(infected));
  return out;
}

MachineFindings System::Quick() {
  MachineFindings out = CheckProcesses();
  MachineFindings net = CheckNetwork();
  out.insert(out.end(), net.begin(), net.end());
  return out;
}

}  // namespace qv::scan
