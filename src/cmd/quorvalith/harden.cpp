#include "harden/harden.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "iocs/iocs.h"
#include "protection_cmd.h"

namespace qv::cli {

std::function<std::string()> programPath = [] { return platform::Exe(); };

std::function<platform::Info()> machineInfo = [] { return platform::New(); };

std::function<protect::NetBlocker(const platform::Info&, iocs::IOCsPtr, ui::UI*)> newBlocker =
    [](const platform::Info& p, iocs::IOCsPtr I, ui::UI* u) {
      protect::NetBlocker nb;
      nb.P = p;
      nb.I = std::move(I);
      nb.UI = u;
      return nb;
    };

std::function<bool()> isAdmin = platform::IsAdmin;

std::function<protect::ElevateResult(const platform::Info&, const std::string&,
                                     const std::vector<std::string>&, bool)>
    elevate = protect::Elevate;

void say(ui::UI& u, bool ok, std::string_view text) {
  if (ok) {
    u.OK(text);
  } else {
    u.Err(text);
  }
}

void doHarden(const platform::Info& p, ui::UI& u, bool npm, bool dryRun) {
  const auto editors = p.EditorSettings();  // a sorted map: names in byte order
  if (editors.empty())
    u.Info("No VS Code-family editor found (VS Code, Cursor, VSCodium, Windsurf).");
  for (const auto& [name, path] : editors) {
    auto r = harden::Editor(path, dryRun);
    if (!r) {
      u.Warn(name + ": " + r.error().Text());
    } else if (r->changed) {
      u.OK(fmt::format("{}: {} {}", name, dryRun ? "would update" : "updated", path));
      for (const auto& line : r->lines) u.Info("   " + line);
    } else {
      u.OK(name + ": already hardened");
    }
  }
  if (npm) {
    auto r = harden::NPM(p.Home, dryRun);
    if (r.done) {
      u.OK("npm: " + r.message);
    } else {
      u.Info("npm: " + r.message);
    }
  } else {
    u.Info("npm: ignore-scripts not changed (opt in with --npm-ignore-scripts)");
  }
}

int elevateOrHint(ui::UI& u, const platform::Info& p, const std::vector<std::string>& args) {
  const std::string joined = Join(args, " ");
  u.Info("Asking for administrator rights to " + joined + "...");
  auto r = elevate(p, programPath(), args, !stdinIsTerminal());
  if (r.code != 0) {
    u.Warn(r.text);
    if (p.IsWindows()) {
      u.Info("Run in an elevated terminal:  quorvalith " + joined);
    } else {
      u.Info("Run:  sudo quorvalith " + joined);
    }
    return 2;
  }
  u.OK("done (via " + r.text + ")");
  auto nb = newBlocker(p, nullptr, &u);
  u.Info("Firewall: " + nb.Describe());
  return 0;
}

namespace {

int cmdHarden(const std::vector<std::string>& args) {
  bool npm = false, undoNpm = false, dryRun = false;
  StringList preCommit;
  FlagSet fs("harden", "[options]");
  fs.Bool("npm-ignore-scripts", &npm, "also set ignore-scripts=true in ~/.npmrc");
  fs.Bool("undo-npm", &undoNpm, "remove ignore-scripts=true from ~/.npmrc");
  fs.Bool("dry-run", &dryRun, "show what would change");
  fs.List("pre-commit", &preCommit, "install a pre-commit hook in `REPO` (repeatable)");
  if (!ParseInterspersed(fs, args)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);
  if (undoNpm) {
    auto undone = harden::UndoNPM(c->P.Home);
    if (!undone) {
      u.Warn("npm: " + undone.error().Text());
    } else if (*undone) {
      u.OK("npm ignore-scripts removed");
    } else {
      u.Info("npm ignore-scripts was not set");
    }
    return 0;
  }
  doHarden(c->P, u, npm, dryRun);
  for (const auto& repo : preCommit.values) {
    auto r = harden::PreCommit(repo, dryRun);
    if (r.done) {
      u.OK(repo + ": " + r.message);
    } else {
      u.Warn(repo + ": " + r.message);
    }
  }
  return 0;
}

int cmdProtect(const std::vector<std::string>& args) {
  bool install = false, refresh = false, uninstall = false, blockC2 = false, unblock = false,
       status = false, dryRun = false;
  FlagSet fs("protect",
             "[--install | --refresh | --uninstall | --status | --block-c2 | --unblock] "
             "[--dry-run]");
  fs.Bool("install", &install,
          "block now and keep it blocked: boot-time job + daily refresh (default when no other "
          "option is given)");
  fs.Bool("refresh", &refresh,
          "re-apply the block from the root-owned indicators and fetch newer ones (what the job "
          "runs)");
  fs.Bool("uninstall", &uninstall, "remove the job, the firewall rules and the hosts entries");
  fs.Bool("block-c2", &blockC2, "one-shot block for this boot only (no job)");
  fs.Bool("unblock", &unblock,
          "remove the firewall rules and hosts entries (keeps the job, if any)");
  fs.Bool("status", &status, "show whether blocking is active and persistent");
  fs.Bool("dry-run", &dryRun, "show what --install would do");
  if (!ParseInterspersed(fs, args)) return 2;
  ui::UI u = NewUI(false, false);
  const platform::Info p = machineInfo();
  auto I = iocs::Load("");
  auto nb = newBlocker(p, I ? *I : nullptr, &u);
  const bool admin = isAdmin();
  if (status) {
    u.Info("Firewall: " + nb.Describe());
    return 0;
  }
  if (dryRun) {
    for (const auto& line : textLines(nb.PreviewInstall())) u.Info("[dry-run] " + line);
    return 0;
  }
  if (refresh) {
    if (!admin) {
      u.Err("protect --refresh needs root/Administrator (it is what the scheduled job runs)");
      return 2;
    }
    auto r = nb.Refresh();
    say(u, r.ok, r.message);
    return r.ok ? 0 : 1;
  }
  if (uninstall) {
    if (!admin) return elevateOrHint(u, p, {"protect", "--uninstall"});
    auto r = nb.UninstallPersistent();
    say(u, r.ok, r.message);
    return r.ok ? 0 : 1;
  }
  if (unblock) {
    if (!admin) return elevateOrHint(u, p, {"protect", "--unblock"});
    nb.UnblockIPs();
    nb.UnsinkholeHosts();
    return 0;
  }
  if (blockC2) {
    if (!admin) return elevateOrHint(u, p, {"protect", "--block-c2"});
    const bool ips = nb.BlockIPs();
    const bool hosts = nb.SinkholeHosts();
    return ips || hosts ? 0 : 1;
  }
  if (!admin) return elevateOrHint(u, p, {"protect", "--install"});
  auto r = nb.InstallPersistent();
  say(u, r.ok, r.message);
  return r.ok ? 0 : 1;
}

}  // namespace

void registerHardenProtect() {
  Commands().push_back(
      {"harden", "apply preventive editor/npm settings and the pre-commit hook", cmdHarden});
  Commands().push_back({"protect", "block C2 IPs and hostnames (needs admin)", cmdProtect});
}

}  // namespace qv::cli
