/*
 * Implements the install and uninstall commands for the background guard. cmdInstall parses and
 * checks the flags, then installRun saves the settings, hardens editors, arranges a first scan,
 * installs the guard and sets up the firewall block; cmdUninstall removes the guard and, on
 * request, the block and the program's data. Several steps that reach outside the program go
 * through std::function variables, such as sweep and startDetached, which can be replaced. The
 * steps of installRun share members, so their order matters: installGuard sets m_ and installed_,
 * which later steps read. A dry run walks the same path but shows previews instead of acting.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "base/path.h"
#include "base/strings.h"
#include "notify/notify.h"
#include "protection_cmd.h"
#include "scan_cmd.h"
#include "service/service.h"
#include "status.h"

namespace qv::cli {

// Splits text into lines for output that is printed line by line. Newlines at the end are dropped
// and blank lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no
// lines at all, so a loop over an empty message prints nothing.
std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return out;
  size_t from = 0;
  for (;;) {
    const size_t nl = text.find('\n', from);
    // On the last line nl is npos, which substr takes as "to the end"; otherwise nl - from leaves
    // out the newline. For "ab\ncd" the first round takes 2 characters from 0, and the second
    // takes the rest from 3.
    out.emplace_back(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

namespace {

// True for anything stat can reach, directories included. Links are followed, so a dangling link
// counts as missing, as does a path that may not be looked up.
bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Install, uninstall and the status page all get their manager here, so replacing this one
// function redirects all three.
std::function<service::Manager(const Ctx&)> newManager = [](const Ctx& c) {
  return service::New(c.P, c.DataDir);
};

std::function<InstallResult(const Ctx&, const service::Manager&)> installService =
    [](const Ctx&, const service::Manager& m) {
      auto r = m.Install();
      InstallResult out{r.ok, r.message, ""};
      // The command link is made only after a successful install; on failure pathMessage stays
      // empty and the caller prints nothing for it.
      if (r.ok) out.pathMessage = m.LinkCLI(false);
      return out;
    };

std::function<int(Ctx&, const ScanOpts&)> sweep = runScan;

std::function<bool(protect::NetBlocker&)> c2BlockPresent = [](protect::NetBlocker& nb) {
  return nb.BlockPresent();
};

// Callers treat just a positive number as a process id, so the -1 returned here counts as a
// successful start without an id.
std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)>
    startDetached =
        [](const std::string& program, const std::vector<std::string>& args) -> Result<int> {
  if (auto st = service::StartDetached(program, args); !st) return Fail(st.error());
  return -1;  // the detached start does not report the child's id
};

std::function<void(const Ctx&, const std::string& title, const std::string& text)> desktopNotice =
    [](const Ctx& c, const std::string& title, const std::string& text) {
      notify::New(c.P, &c.Cfg, c.DataDir).Desktop(title, text);
    };

// At end of input the line stays empty, which installBlock takes like a bare Enter: as a yes.
std::function<std::string()> readAnswer = [] {
  std::string line;
  std::getline(std::cin, line);
  return line;
};

// Tries the cheapest way first: report a block that is already persistent, preview on a dry run,
// install directly with administrator rights, and otherwise start the program again with raised
// rights. It returns nothing, so a declined or failed block is shown to the user but does not
// change the exit code of install.
void installBlock(ui::UI& u, const Ctx& c, const std::string& exe, bool dryRun, bool unattended) {
  auto nb = newBlocker(c.P, nullptr, &u);
  // This test depends on the wording of Describe: if its text stops starting with "active
  // (persistent", an existing block is no longer recognised here. A dry run skips the shortcut, so
  // the preview appears even when the block is active.
  if (nb.Describe().starts_with("active (persistent") && !dryRun) {
    u.OK("Firewall: " + nb.Describe());
    return;
  }
  if (dryRun) {
    for (const auto& line : textLines(nb.PreviewInstall())) u.Info("[dry-run] " + line);
    return;
  }
  if (isAdmin()) {
    auto r = nb.InstallPersistent();
    say(u, r.ok, r.message);
    return;
  }
  // Prefers the installed copy of the program and falls back to the one now running, since exe
  // does not exist when the guard install failed or has not copied it.
  const std::string program = fileExists(exe) ? exe : programPath();
  u.Info(
      "Known malware command servers are blocked system-wide at the firewall; this needs "
      "administrator rights once.");
  // The question needs a terminal and a run that is not unattended; otherwise the code goes
  // straight on to elevate. Only "n" and "no" decline, after trimming and lowercasing, so " No "
  // declines while any other answer goes ahead.
  const bool tty = stdinIsTerminal();
  if (!unattended && tty) {
    Out() << "  " << Mark("warn") << "Block them now? [Y/n] " << std::flush;
    const std::string a = AsciiLower(TrimAsciiSpace(readAnswer()));
    if (a == "n" || a == "no") {
      u.Info(
          "Skipped. Later:  quorvalith protect --install     Opt out for good:  quorvalith "
          "config --set block_c2=false");
      return;
    }
  }
  auto r = elevate(c.P, program, {"protect", "--install"}, unattended || !tty);
  if (r.code != 0) {
    u.Warn("C2 blocking not enabled (" + r.text + ")");
    u.Info(c.P.IsWindows() ? "Later, from an elevated terminal:  quorvalith protect --install"
                           : "Later:  sudo quorvalith protect --install");
    return;
  }
  // The block was installed by a separate elevated run, so the state is read through a new blocker
  // instead of the one created before it.
  u.OK("Firewall: " + newBlocker(c.P, nullptr, &u).Describe());
}

// Looks for a block first, so that nobody is asked for administrator rights when there is nothing
// to remove. Without those rights the removal is left to an elevated run of "protect --uninstall",
// and a failure there ends in a warning with the command to run by hand.
void removeC2Block(const Ctx& c, ui::UI& u) {
  auto nb = newBlocker(c.P, c.I, &u);
  if (!c2BlockPresent(nb)) {
    u.Info("No C2 block is installed: nothing to remove");
    return;
  }
  if (isAdmin()) {
    nb.UninstallPersistent();
    return;
  }
  auto r = elevate(c.P, programPath(), {"protect", "--uninstall"}, !stdinIsTerminal());
  if (r.code != 0) {
    u.Warn("Could not remove the C2 block (" + r.text +
           "). Run:  sudo quorvalith protect --uninstall");
    return;
  }
  u.OK("C2 block removed");
}

namespace {

// The switches named "no..." start as false and changeSettings acts on them only when true, so a
// flag left out does not touch its setting.
struct installFlags {
  StringList roots;
  std::string webhook;
  bool noKill = false, noClean = false, noPrompt = false, deep = false, noHarden = false;
  bool npm = false, blockC2 = true, noBlockC2 = false;
  // 0 means not given; changeSettings ignores zero and negative values.
  int64_t fullInterval = 0;
  bool dryRun = false, unattended = false, server = false, reportOnly = false;
  std::string appPath;
  bool webhookGiven = false;  // --webhook present, even with an empty value
};

// Searches the raw arguments, because after parsing an absent string flag and one given as an
// empty string look the same. It accepts one or two dashes and the name=value form, and stops at
// "--", after which nothing is a flag.
bool hasFlag(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == "--") break;
    std::string_view s = a;
    if (s.starts_with("--")) {
      s.remove_prefix(2);
    } else if (s.starts_with("-")) {
      s.remove_prefix(1);
    } else {
      continue;
    }
    // The character after the name must be "=", so for "webhook" the argument --webhook=x matches
    // and --webhooks does not. The size check keeps the index inside the view.
    if (s == name || (s.starts_with(name) && s.size() > name.size() && s[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

// The flag set keeps pointers into f, so f has to outlive the parsing.
void defineInstallFlags(FlagSet& fs, installFlags& f) {
  fs.List("roots", &f.roots, "project `DIR` to watch (repeatable; default: auto-discover)");
  fs.String("webhook", &f.webhook, "`URL` that receives JSON alerts (Slack/Discord/Teams/custom)");
  fs.Bool("no-kill", &f.noKill, "never kill processes automatically");
  fs.Bool("no-clean", &f.noClean,
          "when no dialog can be shown, leave files in place instead of quarantining");
  fs.Bool("no-prompt", &f.noPrompt, "never show dialogs; rely on auto-clean (quarantine) only");
  fs.Bool("deep", &f.deep, "guard also scans node_modules / vendor (slow)");
  fs.Bool("no-harden", &f.noHarden, "skip editor hardening");
  fs.Bool("npm-ignore-scripts", &f.npm, "also set ignore-scripts=true in ~/.npmrc");
  fs.Bool("block-c2", &f.blockC2, "kept for compatibility: C2 blocking is on by default");
  fs.Bool("no-block-c2", &f.noBlockC2,
          "do not ask for administrator rights to block the C2 servers");
  fs.Int("full-interval", &f.fullInterval, "seconds between full sweeps (default 21600)");
  fs.Bool("dry-run", &f.dryRun, "show what would be done; change nothing");
  fs.Bool("unattended", &f.unattended,
          "for installers: no questions, first scan in the background");
  fs.Bool("server", &f.server,
          "install for a server: a system service that starts at boot (Linux, run with sudo), no "
          "dialogs, server folders watched");
  fs.Bool("report-only", &f.reportOnly,
          "with --server: report malware but never move, change or stop anything");
  fs.String("app-path", &f.appPath,
            "`PATH` of the QuorValith desktop app: the app then owns updates (auto-update off); "
            "asks no questions and skips the firewall step in this run, and leaves the prompt and "
            "block_c2 settings as they are");
}

// Step 2: the checks of the arguments, each failure one line on standard error.
bool argumentsOK(const installFlags& f) {
  const std::string mark = Mark("err");
  const bool app = !f.appPath.empty();
  if (!f.webhook.empty()) {
    if (auto ok = notify::CheckURL(f.webhook); !ok) {
      Err() << mark << "quorvalith: --webhook: " << ok.error().Text() << "\n";
      return false;
    }
  }
  // app is tested first, so the first character is read only from a non-empty path. The path is
  // stored in the settings, where a relative one would depend on the folder a later process runs
  // in.
  if (app && f.appPath[0] != '/') {
    Err() << mark << "quorvalith: --app-path must be an absolute path\n";
    return false;
  }
  if (app && f.server) {
    Err() << mark << "quorvalith: --app-path cannot be used with --server\n";
    return false;
  }
  if (app && !fileExists(f.appPath)) {
    Err() << fmt::format("{}quorvalith: --app-path: {} does not exist\n", mark, f.appPath);
    return false;
  }
  // report-only is read by the server profile alone; without --server it would be dropped
  // silently, so it is refused instead.
  if (f.reportOnly && !f.server) {
    Err() << mark << "quorvalith: --report-only is a server option: use it with --server\n";
    return false;
  }
  return true;
}

// One install, once its arguments are checked: its steps in the order they run.
class installRun {
 public:
  // Keeps references to both arguments, so they must outlive the run. Both are also modified: the
  // settings in c, and noHarden in f when a server is installed.
  installRun(Ctx& c, installFlags& f) : c_(c), f_(f), u_(NewUI(false, false)) {}

  // The exit code reflects the settings and the guard: 1 when the settings cannot be read, when
  // the desktop app's save fails, or when the guard is not installed. Problems with the scan or
  // the firewall block leave it as it is.
  int Run() {
    u_.Banner(kVersion, c_.I ? c_.I->Version : "");
    if (!changeSettings() || !saveSettings()) return 1;
    showSettings();
    // noHarden is tested after changeSettings because the server profile sets it there.
    if (!f_.noHarden) harden();
    firstScanNow();
    installGuard();
    // Has to follow changeSettings, where --no-block-c2 takes effect, and installGuard, whose
    // manager supplies the program path for the elevated run.
    if (c_.Cfg.BlockC2) blockC2();
    // Has to follow installGuard, since installed_ decides whether the guard or a detached scan
    // does the first sweep.
    if (f_.unattended && !f_.dryRun) firstScanLater();
    if (f_.dryRun) dryRunScan();
    closingLines();
    return installed_ ? 0 : 1;
  }

 private:
  bool app() const { return !f_.appPath.empty(); }

  // Steps 4.1 to 4.5: the settings the flags ask for; false when the settings file cannot be
  // read whole, since saving would put the defaults in place of what it holds.
  bool changeSettings() {
    // Reads the settings file again. An app install takes over the settings read here; other
    // installs use just the status and continue with the Cfg already in the context.
    auto [cfg, st] = config::Read(c_.DataDir);
    if (!st) {
      u_.Err("Could not read " + cfgPath() + " (" + st.error().Text() +
             "); fix or remove it, then run install again.");
      return false;
    }
    // Comes before the other flags because it replaces the whole Cfg: anything set earlier would
    // be lost.
    if (app()) {
      c_.Cfg = std::move(cfg);
      c_.Cfg.ManagedBy = "app";
      c_.Cfg.AppPath = f_.appPath;
      c_.Cfg.AutoUpdate = false;
      changed_ = true;
    }
    if (f_.server) {
      f_.noHarden = true;
      // The profile is applied before the individual flags, so a flag such as --no-kill has the
      // last word. It is also told whether roots were given, because those replace the list below.
      notes_ = applyServerProfile(c_.Cfg, f_.reportOnly, !f_.roots.values.empty(), dirExists);
      changed_ = true;
    }
    if (!f_.roots.values.empty()) {
      // The given folders replace the earlier list instead of adding to it.
      c_.Cfg.ScanRoots.clear();
      for (const auto& r : f_.roots.values) {
        std::string d = r;
        // A quoted ~/work reaches the program unexpanded, so the home folder is put in here: with
        // the home /home/dev it becomes /home/dev/work.
        if (!d.empty() && d[0] == '~') d = JoinClean(c_.P.Home, d.substr(1));
        c_.Cfg.ScanRoots.push_back(d);
      }
      changed_ = true;
    }
    // Tests for the presence of the flag, not for its text, so --webhook "" clears a stored
    // address.
    if (f_.webhookGiven) {
      c_.Cfg.WebhookURL = f_.webhook;
      changed_ = true;
    }
    // The comma keeps both assignments under the one if. Each switch writes its setting in one
    // direction only, so leaving it out writes nothing rather than the opposite value.
    if (f_.noKill) c_.Cfg.AutoKill = false, changed_ = true;
    if (f_.noClean) c_.Cfg.AutoClean = false, changed_ = true;
    if (f_.noPrompt) c_.Cfg.Prompt = false, changed_ = true;
    if (f_.deep) c_.Cfg.Deep = true, changed_ = true;
    if (f_.fullInterval > 0) c_.Cfg.FullInterval = f_.fullInterval, changed_ = true;
    if (f_.noBlockC2) c_.Cfg.BlockC2 = false, changed_ = true;
    return true;
  }

  // Step 4.6: false when the save failed for the desktop app, whose run then ends.
  bool saveSettings() {
    // The changes stay in c_.Cfg although nothing is saved, so the remaining dry-run steps show
    // the effect of the new settings.
    if (f_.dryRun) {
      u_.Info("[dry-run] config would be saved to " + cfgPath());
      return true;
    }
    auto [saved, st] = c_.Cfg.Save(c_.DataDir);
    if (!st) {
      u_.Err("Could not save config: " + st.error().Text());
      // For the desktop app a failed save ends the run; any other install continues with the
      // settings held in memory.
      return !app();
    }
    u_.Info("Config: " + saved + (changed_ ? " (updated)" : ""));
    return true;
  }

  // Steps 4.7 and 4.8.
  void showSettings() {
    for (const auto& n : notes_) u_.Info("Server mode: " + n);
    const auto roots = c_.Cfg.Roots([&] { return c_.P.CommonProjectDirs(); });
    u_.Info("Guard will sweep: " + (roots.empty()
                                        ? std::string("(no project dirs found; set with --roots)")
                                        : Join(roots, ", ")));
  }

  // Step 5.
  void harden() {
    u_.Section("HARDENING");
    doHarden(c_.P, u_, f_.npm, f_.dryRun);
  }

  // Step 6: the first sweep in the foreground, unless the guard or an installer runs it.
  void firstScanNow() {
    // A dry run does its own scan near the end, in dryRunScan. App installs leave the first check
    // to the guard, and unattended ones are handled in firstScanLater once the guard step is done.
    if (f_.dryRun) return;
    if (app()) {
      u_.Section("FIRST SCAN");
      u_.Info("The first check runs in the background once the guard starts.");
      return;
    }
    if (f_.unattended) return;
    u_.Section("FIRST SCAN");
    u_.Info("Running the first full scan now (this may take a few minutes)...");
    ScanOpts o;
    o.home = true;
    // Uses the setting rather than the flag, so deep scanning that was already configured counts
    // too.
    o.deep = c_.Cfg.Deep;
    if (f_.server) {
      o.noPrompt = true;
    } else {
      // Dialogs are for a run with no terminal to ask at.
      o.gui = !stdinIsTerminal();
      o.notify = true;
    }
    sweep(c_, o);
  }

  // Step 7.
  void installGuard() {
    u_.Section("BACKGROUND GUARD");
    m_ = newManager(c_);
    m_.Version = std::string(kVersion);
    if (f_.dryRun) {
      for (const auto& line : textLines(m_.Preview())) Out() << "    " << line << "\n";
      for (const auto& line : textLines(m_.LinkCLI(true))) u_.Info(line);
      return;
    }
    auto r = installService(c_, m_);
    // A failed install does not stop the run: the remaining steps still happen, and this value
    // turns the exit code into 1 at the end.
    installed_ = r.installed;
    for (const auto& line : textLines(r.message)) say(u_, r.installed, line);
    if (!r.installed) u_.Warn("You can still run the guard in a terminal:  quorvalith guard");
    for (const auto& line : textLines(r.pathMessage)) u_.Info(line);
  }

  // Step 9.
  void blockC2() {
    // An app install gets just a hint and raises no request for administrator rights, in line with
    // the help text of --app-path.
    if (app()) {
      u_.Section("NETWORK BLOCKING");
      u_.Info(
          "Blocking the malware's servers needs administrator rights; it is not asked for here. "
          "Later:  quorvalith protect --install");
    } else if (!protect::ElevationDisabled()) {
      u_.Section("NETWORK BLOCKING");
      installBlock(u_, c_, m_.Exe(), f_.dryRun, f_.unattended);
    } else {
      u_.Info("C2 blocking left to the package installer (QUORVALITH_NO_BLOCK is set)");
    }
  }

  // Step 10: with --unattended the guard runs the first sweep, or a detached scan does.
  void firstScanLater() {
    u_.Section("FIRST SCAN");
    if (installed_) {
      u_.Info("The guard is running the first full scan now; results: quorvalith status");
      desktopNotice(c_, "QuorValith", "QuorValith is protecting this computer");
      return;
    }
    // This branch runs when the guard could not be installed, so its program copy may be missing
    // and the running program is used instead.
    const std::string program = fileExists(m_.Exe()) ? m_.Exe() : programPath();
    auto pid = startDetached(program, {"scan", "--home", "--fix", "--notify"});
    if (!pid) {
      u_.Warn("Could not start the first scan: " + pid.error().Text());
    } else {
      u_.Info(*pid > 0 ? fmt::format("First scan running in the background (pid {}); results: "
                                     "quorvalith status",
                                     *pid)
                       : "First scan running in the background; results: quorvalith status");
    }
  }

  // Step 11: a report-only sweep that writes nothing.
  void dryRunScan() {
    u_.Section("FIRST SCAN");
    u_.Info("[dry-run] report-only scan; nothing is written");
    ScanOpts o;
    o.home = true;
    o.noPrompt = true;
    o.noReport = true;
    // The setting includes a --deep given to this dry run, although it was not saved.
    o.deep = c_.Cfg.Deep;
    o.gui = !stdinIsTerminal();
    sweep(c_, o);
  }

  // Step 12.
  void closingLines() {
    // A system service needs sudo for its status and logs to journalctl as well as to its own
    // file, so the hints depend on the kind of service the manager describes.
    if (m_.System) {
      u_.Info(
          "Status any time:  sudo quorvalith status      Logs: journalctl -u quorvalith-guard -f "
          "  and   " +
          m_.Log);
      u_.Info("Settings of the service: " + std::string(service::kSystemEnvFile));
    } else {
      u_.Info("Status any time:  quorvalith status      Logs: " + m_.Log);
    }
    if (f_.server) {
      u_.Info(
          "This system has no system-service mode yet: the guard runs as the current user's "
          "service.");
    }
  }

  std::string cfgPath() const { return JoinPath(c_.DataDir, "config.json"); }

  Ctx& c_;
  installFlags& f_;
  ui::UI u_;
  bool changed_ = false;  // a setting was changed by this run
  std::vector<std::string> notes_;
  // Holds defaults until installGuard fills it; blockC2, firstScanLater and closingLines read it
  // after that.
  service::Manager m_{};
  bool installed_ = true;  // a dry run counts as installed
};

int cmdInstall(const std::vector<std::string>& args) {
  installFlags f;
  FlagSet fs("install", "[options]");
  defineInstallFlags(fs, f);
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return 2;
  // Bare arguments count as further project folders, added after those from --roots: "install a
  // --roots b" watches b, then a.
  for (const auto& p : *pos) f.roots.values.push_back(p);
  f.webhookGiven = hasFlag(args, "webhook");
  // Checked before the context is opened, so bad arguments end the run with 2 before any settings
  // are touched.
  if (!argumentsOK(f)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  return installRun(*c, f).Run();
}

// What uninstall would remove and keep; nothing is changed and nobody is asked for rights.
int previewUninstall(const Ctx& c, ui::UI& u, const service::Manager& m, bool unblock, bool purge) {
  u.Info("[dry-run] guard autostart: " + m.Status());
  if (c.P.IsLinux() || c.P.IsMac()) {
    u.Info("[dry-run] would remove " + m.UnitPath() + " and the command link when it points at " +
           m.Exe());
  } else {
    u.Info("[dry-run] would remove the scheduled task, the Startup launcher and the PATH entry");
  }
  u.Info("[dry-run] would keep the program copy " + m.Exe());
  if (unblock) {
    auto nb = newBlocker(c.P, c.I, &u);
    // Looking for the block needs no elevated run, so the preview can say whether a real uninstall
    // would have to ask for rights.
    u.Info(c2BlockPresent(nb)
               ? "[dry-run] would remove the C2 block (asks for administrator rights)"
               : "[dry-run] no C2 block is installed: nothing to remove");
  }
  if (purge) {
    // The second argument asks for a preview; the kept count tells whether the whole folder would
    // go or other files would hold it in place.
    const service::Purged p = service::PurgeHome(c.DataDir, true);
    u.Info(p.kept == 0 ? "[dry-run] would remove " + c.DataDir + " (config, reports, quarantine)"
                       : fmt::format("[dry-run] would remove {}'s QuorValith files and keep {} "
                                     "other files",
                                     c.DataDir, p.kept));
  } else {
    u.Info("[dry-run] would keep " + c.DataDir + " (quarantine, reports)");
  }
  return 0;
}

// Continues with the links, the block and the data even when removing the service fails, but the
// exit code follows the service removal alone.
int cmdUninstall(const std::vector<std::string>& args) {
  bool unblock = false, purge = false, dryRun = false;
  FlagSet fs("uninstall", "[--unblock] [--purge]");
  fs.Bool("unblock", &unblock, "also remove firewall/hosts blocks");
  fs.Bool("purge", &purge, "also delete ~/.quorvalith (config, reports, quarantine)");
  fs.Bool("dry-run", &dryRun, "show what would be removed; change nothing");
  if (!ParseInterspersed(fs, args)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);
  service::Manager m = newManager(*c);
  if (dryRun) return previewUninstall(*c, u, m, unblock, purge);
  auto r = m.Uninstall();
  for (const auto& line : textLines(r.message)) say(u, r.ok, line);
  for (const auto& line : textLines(m.UnlinkCLI())) u.Info(line);
  for (const auto& line : textLines(m.RemovePathLines())) u.Info(line);
  if (unblock) removeC2Block(*c, u);
  if (purge) {
    // Only what this program made there goes: the folder may be one the user keeps other
    // things in.
    const service::Purged p = service::PurgeHome(c->DataDir);
    // The folder is reported as removed only when it is really gone. If other files kept it in
    // place, their number is shown, and an error is printed in addition. With an error and nothing
    // kept, the error stands alone.
    if (p.folderRemoved) {
      u.OK("Removed " + c->DataDir + " (config, reports, quarantine)");
    } else if (p.error.empty() || p.kept > 0) {
      u.OK(fmt::format("Removed {}'s QuorValith files; kept {} other files", c->DataDir, p.kept));
    }
    if (!p.error.empty()) u.Err("Could not remove " + c->DataDir + ": " + p.error);
  } else {
    u.Info("Kept " + c->DataDir + " (quarantine, reports). Remove with --purge.");
  }
  return r.ok ? 0 : 1;
}

}  // namespace

// The new statusRows captures a copy of the previous one and calls it first, so rows added
// elsewhere are kept; capturing by reference would make it call itself without end. Calling this
// function twice would list both commands and both status rows twice.
void registerInstall() {
  Commands().push_back({"install",
                        "install the background guard (starts at sign-in, or at boot with "
                        "--server); also harden editors and block C2",
                        cmdInstall});
  Commands().push_back({"uninstall", "remove the background guard", cmdUninstall});
  // The status page shows the guard's service and the installed program behind its Guard row.
  statusRows = [prev = statusRows](const Ctx& c) {
    const service::Manager m = newManager(c);
    const std::string exe = m.Exe();
    std::string binary = exe;
    if (!fileExists(exe)) {
      // The row also covers a mismatch: when the installed program exists but the command was
      // started from another path, that path is added.
      binary = "not installed (" + exe + ")";
    } else if (const std::string self = programPath(); !self.empty() && self != exe) {
      binary += "  (this command runs " + self + ")";
    }
    const std::string state = m.Status();
    return insertBehindGuard(prev(c), {{"Service", state}, {"Binary", binary}});
  };
}

}  // namespace qv::cli
