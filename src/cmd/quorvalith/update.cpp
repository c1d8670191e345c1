#include "update/update.h"

#include <fmt/format.h>

#include "malpkgs/malpkgs.h"
#include "mgmt_cmd.h"
#include "trust/trust.h"
#include "update/updater.h"

namespace qv::cli {

std::function<std::string()> selfExe = [] { return platform::Exe(); };

std::function<std::string(const Ctx&)> installedExe = [](const Ctx& c) {
  return service::New(c.P, c.DataDir).Exe();
};

std::function<service::Outcome(const Ctx&)> restartGuard = [](const Ctx& c) {
  return service::New(c.P, c.DataDir).Restart();
};

namespace {

int cmdUpdate(const std::vector<std::string>& args) {
  bool check = false;
  FlagSet fs("update", "[--check]");
  fs.Bool("check", &check, "only report whether a newer release exists");
  if (!ParseInterspersed(fs, args)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);

  update::Updater up;
  up.DataDir = c->DataDir;
  up.Current = std::string(kVersion);
  up.Exe = selfExe();
  up.Keys = trust::BuiltinKeys();
  up.GOOS = c->P.OS;
  up.GOARCH = c->P.Arch;
  up.APIURL = c->Cfg.UpdateAPIURL;
  up.Channel = c->Cfg.UpdateChannel;
  up.Log = [](const std::string&) {};

  auto found = up.Check();
  if (!found) {
    u.Err("Update check failed: " + found.error().Text());
    return 1;
  }
  if (!*found) {
    u.OK(fmt::format("QuorValith {} is up to date", kVersion));
    return 0;
  }
  const update::Release& rel = **found;
  const std::string version = rel.Version();
  if (check) {
    u.Info(fmt::format("QuorValith {} is available (you have {}). Install:  quorvalith update",
                       version, kVersion));
    return 0;
  }
  u.P("Downloading and verifying QuorValith {}...", version);
  up.Progress = [&u, &version](int64_t done, int64_t total) {
    if (total <= 0) return;
    const double mib = 1024.0 * 1024.0;
    u.Meter(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)),
            fmt::format("{:.1f}/{:.1f} MB", static_cast<double>(done) / mib,
                        static_cast<double>(total) / mib),
            "QuorValith " + version);
  };
  if (auto st = up.Apply(rel); !st) {
    u.Err("Update refused: " + st.error().Text());
    return 1;
  }
  // The verified copy goes on the installer's record, so it counts as one of ours.
  if (auto rec = service::RecordInstalled(c->DataDir, up.Exe); !rec) {
    u.Warn("Could not record the new program: " + rec.error().Text());
  }
  u.OK(fmt::format("Installed QuorValith {} at {}", version, up.Exe));
  // Only the installed copy runs the guard; a copy run from elsewhere leaves it alone.
  if (up.Exe == installedExe(*c)) {
    const service::Outcome r = restartGuard(*c);
    if (r.ok) {
      u.OK("Background guard restarted on the new version");
    } else {
      u.Info("Background guard: " + r.message);
    }
  }
  return 0;
}

int cmdUpdateIOCs(const std::vector<std::string>& args) {
  std::string url;
  FlagSet fs("update-iocs", "[--url URL]");
  fs.String("url", &url,
            fmt::format("download from `URL` instead of {} (a mirror must also serve the "
                        "matching .sig)",
                        update::kDefaultIOCsURL));
  if (!ParseInterspersed(fs, args)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);

  // The mirror is used for this run only; the settings file stays as it is.
  config::Config cfg = c->Cfg;
  if (!url.empty()) cfg.IOCUpdateURL = url;
  const auto show = [&u](const update::Outcome& o) {
    if (o.changed) {
      u.OK(o.message);
    } else {
      u.Info(o.message);
    }
  };
  show(update::UpdateIOCs(c->DataDir, c->I ? c->I->Version : "", &cfg));
  std::string listVersion;
  if (auto list = malpkgs::Load(c->DataDir)) listVersion = list->Version();
  show(fetchMalpkgs(c->DataDir, listVersion, &cfg));
  return 0;
}

}  // namespace

void registerUpdate() {
  Commands().push_back({"update", "update QuorValith to the latest release", cmdUpdate});
  Commands().push_back({"update-iocs", "download the latest indicator file", cmdUpdateIOCs});
}

}  // namespace qv::cli
