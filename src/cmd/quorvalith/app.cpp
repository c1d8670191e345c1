/*
 * Turns an argument list into one command's exit code. Run fills the command table on its first
 * call, answers git credential prompts, settles the help and version spellings, then looks up the
 * first argument and otherwise falls back to a scan or a usage error. Output goes through Out and
 * Err, whose targets and terminal flag are process-wide state that SetStreams replaces. A command
 * that needs settings gets a Ctx from MustCtx and hands it to OpenJournal.
 */
#include "app.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <set>

#include "base/localtime.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "findings/findings.h"
#include "github_clean.h"
#include "github_cmd.h"
#include "guard_cmd.h"
#include "helpers/http.h"
#include "mgmt_cmd.h"
#include "protect/netblock.h"
#include "protect/protect.h"
#include "protection_cmd.h"
#include "status.h"
#include "ui/text.h"
#include "ui_cmd.h"

namespace qv::cli {

namespace {

std::ostream* gOut = &std::cout;
std::ostream* gErr = &std::cerr;
// Empty until OutIsTerminal first asks or SetStreams decides; from then on the stored answer is
// reused.
std::optional<bool> gOutTerminal;

bool isDir(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts; a path that cannot be read
  // counts as no directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rank of a command in the usage listing; the rest keep their registration order.
int usageRank(std::string_view name) {
  static const std::string_view first[] = {"scan",    "status",    "history", "alerts",     "guard",
                                           "install", "uninstall", "update",  "update-iocs"};
  for (size_t i = 0; i < std::size(first); ++i)
    if (first[i] == name) return static_cast<int>(i);
  // Must stay above the last index of the list: "scan" ranks 0, "update-iocs" 8, and the unlisted
  // names tie at 100.
  return 100;
}

}  // namespace

std::ostream& Out() { return *gOut; }
std::ostream& Err() { return *gErr; }

bool OutIsTerminal() {
  if (!gOutTerminal) gOutTerminal = ui::IsCharDevice(STDOUT_FILENO);
  return *gOutTerminal;
}

void SetStreams(std::ostream* out, std::ostream* err, bool outIsTerminal) {
  // The streams are borrowed, so a caller must pass null, which restores the standard stream,
  // before its own stream is destroyed.
  gOut = out ? out : &std::cout;
  gErr = err ? err : &std::cerr;
  // Overrides the measured value for good: after a reset with null streams the flag is still the
  // one passed here, not a new look at the descriptor.
  gOutTerminal = outIsTerminal;
}

ui::UI NewUI(bool ci, bool quiet) { return ui::UI::New(ci, quiet, Out(), OutIsTerminal()); }

std::string Mark(std::string_view key) { return ui::Prefix(key, ui::Terminal(OutIsTerminal())); }

bool stdinTerminal() { return ui::IsTerminal(STDIN_FILENO); }

std::function<bool()> stdinIsTerminal = stdinTerminal;

std::function<bool(const std::string&)> askYesNo = [](const std::string& question) {
  // Without a terminal the answer is no and nothing is printed, so an unattended run never waits
  // for input.
  if (!stdinIsTerminal()) return false;
  Out() << "\n  " << Mark("info") << question << " [y/N] " << std::flush;
  std::string line;
  // End of input also means no, as does a bare Enter; " YES " is trimmed and lowered and means
  // yes.
  if (!std::getline(std::cin, line)) return false;
  const std::string a = AsciiLower(TrimAsciiSpace(line));
  return a == "y" || a == "yes";
};

std::function<update::Outcome(const std::string&, std::string_view, const config::Config*)>
    fetchMalpkgs = update::UpdateMalpkgs;

std::vector<Command>& Commands() {
  // A local static exists from the first call on, whatever the order in which other globals are
  // set up. FindCommand returns pointers into this vector, so adding a command later may
  // invalidate them.
  static std::vector<Command> table;
  return table;
}

// The order of registration is the order of lookup and, behind the ranked first rows, of the
// usage listing.
void RegisterAll() {
  // Makes repeated calls harmless, since Run calls this each time. A command added by hand
  // beforehand would keep the whole built-in table out.
  if (!Commands().empty()) return;
  registerAlerts();
  registerCleanup();
  registerDeps();
  registerFeedback();
  registerGitHubClean();
  registerGitHub();
  registerGuard();
  registerHelp();
  registerInstall();
  registerStatus();
  registerHistory();
  registerHardenProtect();
  registerConfig();
  registerReport();
  registerScan();
  registerCheckStaged();
  registerVersion();
  registerUI();
  registerUpdate();
  helpers::SetAgentVersion(std::string(kVersion));
  protect::Version = std::string(kVersion);
}

// An exact, case-sensitive match; with duplicate names the one registered first wins, and null
// means there is none.
const Command* FindCommand(std::string_view name) {
  for (const auto& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

void Usage() {
  std::ostream& o = Out();
  o << Mark("shield") << "QuorValith " << kVersion << " - malware protection for developers\n\n";
  o << "Usage: quorvalith <command> [options]\n\nCommands:\n";
  std::vector<const Command*> rows;
  for (const auto& c : Commands()) rows.push_back(&c);
  // The sort must be stable because the unranked commands compare equal and would otherwise lose
  // their registration order.
  std::stable_sort(rows.begin(), rows.end(), [](const Command* a, const Command* b) {
    return usageRank(a->name) < usageRank(b->name);
  });
  for (const Command* c : rows) o << fmt::format("  {:<13} {}\n", c->name, c->help);
  o << "\nRun `quorvalith <command> -h` for options, `quorvalith help <command>` for the full "
       "documentation.\n";
  o << "`quorvalith [dirs]` is short for `quorvalith scan [dirs]`.\n";
}

int Run(const std::vector<std::string>& argsIn) {
  RegisterAll();
  std::vector<std::string> args = argsIn;
  // Comes before the lookup because git passes its whole prompt as one argument, which would end
  // as an unknown command. The check needs the token variable, so ordinary calls pass by.
  if (!args.empty() && IsAskpassCall(args)) return Askpass(args);
  if (!args.empty() && (args[0] == "-h" || args[0] == "help" || args[0] == "--help")) {
    if (const Command* h = FindCommand("help")) {
      return h->run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  // Rewritten to the command's name so the normal lookup finds it; left as it is, the leading dash
  // would send it to scan.
  if (!args.empty() && (args[0] == "-version" || args[0] == "--version")) args[0] = "version";
  if (!args.empty() && args[0] == "__askpass") {
    return Askpass(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty()) {
    if (const Command* c = FindCommand(args[0])) {
      return c->run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  // Reached only when no command matched, so a folder named "status" needs "./status" or "scan
  // status". The arguments go on whole, since the first one is already an option or a folder for
  // scan.
  if (args.empty() || (!args[0].empty() && args[0][0] == '-') || isDir(args[0])) {
    return FindCommand("scan")->run(args);
  }
  Err() << Mark("err") << "unknown command " << Quote(args[0]) << "\n\n";
  Usage();
  return 2;
}

Result<Ctx> NewCtx() {
  Ctx c;
  c.P = platform::New();
  c.DataDir = c.P.DataDir();
  // The data folder has to exist before the indicator list and the settings are read from it; 0700
  // keeps other users out.
  if (auto st = MkdirAll(c.DataDir, 0700); !st) return Fail(st.error());
  auto I = iocs::Load(c.DataDir);
  if (!I) return Fail(I.error());
  c.I = *I;
  // Only the settings are kept and the read status is dropped, so a damaged settings file does not
  // stop a command. cmdConfig reads the file again to learn of the failure.
  c.Cfg = config::Read(c.DataDir).first;
  return c;
}

std::optional<Ctx> MustCtx() {
  auto c = NewCtx();
  if (!c) {
    Err() << Mark("err") << "quorvalith: " << c.error().Text() << "\n";
    return std::nullopt;
  }
  return std::move(*c);
}

std::unique_ptr<journal::Journal> OpenJournal(const Ctx& c) {
  auto j = std::make_unique<journal::Journal>();
  j->Dir = c.DataDir;
  j->Ver = std::string(kVersion);
  j->IOCs = c.I ? c.I->Version : "";
  // 10 shifted left by 20 bits is 10,485,760 bytes, or 10 MiB.
  j->MaxSize = 10LL << 20;
  j->Disabled = !c.Cfg.Journal;
  j->MinSeverity = findings::ParseSeverity(c.Cfg.JournalMinSeverity);
  // Called last, so the journal it receives already has its folder, size limit, switch and
  // severity set.
  protect::ImportHistory(j.get(), c.DataDir);
  return j;
}

// Gives absolute paths in the order of the input, duplicates included. The first bad entry fails
// the whole call, so no partial list comes back.
Result<std::vector<std::string>> AbsDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::string home;
  for (std::string d : dirs) {
    if (!d.empty() && d[0] == '~') {
      if (home.empty()) home = platform::New().Home;
      d = JoinClean(home, d.substr(1));
    }
    // Checked before the path is made absolute, so the error quotes it as typed, apart from an
    // expanded "~". An empty string fails here too, so the next line has a first character to look
    // at.
    if (!isDir(d)) return Fail(fmt::format("not a directory: {}", d));
    if (d[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(fmt::format("not a directory: {}", d));
      d = JoinClean(cwd, d);
    } else {
      d = CleanPath(d);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string localClock(time_t t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }
std::string runID(time_t t) { return FormatLocal(t, "%Y%m%d-%H%M%S"); }

}  // namespace qv::cli
