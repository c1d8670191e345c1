#include "guard_hooks.h"

#include <fmt/format.h>

#include "housekeep/housekeep.h"
#include "mgmt_cmd.h"
#include "protect/netblock.h"
#include "realtime/realtime.h"
#include "service/service.h"
#include "trust/trust.h"
#include "update/update.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

guard::Hooks::UpdateFn updater(update::Outcome (*fn)(const std::string&, std::string_view,
                                                     const config::Config*)) {
  return [fn](const std::string& home, const std::string& current, const config::Config& cfg) {
    auto o = fn(home, current, &cfg);
    return std::pair<bool, std::string>(o.changed, o.message);
  };
}

std::pair<std::string, guard::Hooks::StopFn> startRealtime(
    const std::vector<std::string>& roots, std::function<bool(const std::string&)> skip,
    std::function<void(const std::vector<std::string>&)> batch,
    std::function<void(const std::string&)> log) {
  std::shared_ptr<realtime::Watcher> w =
      realtime::New(roots, std::move(skip), std::move(batch), std::move(log));
  w->Start();
  std::string mode = w->Backend(30s);
  return {mode, [w] { w->Stop(); }};
}

void housekeeping(guard::Guard& g) {
  config::Config cfg;
  {
    std::shared_lock lock(g.cfgMu);
    cfg = g.Cfg;
  }
  auto r = housekeep::Run(g.DataDir, &cfg, false, &g.J, "", g.Now());
  if (!r.Lines.empty()) g.Log("housekeeping: " + r.String());
}

void netblockCheck(guard::Guard& g) {
  protect::NetBlocker nb;
  nb.P = g.P;
  nb.I = g.IOCs();
  nb.UI = &g.UI;
  std::string d = nb.Describe();
  if (!d.starts_with("active (persistent")) g.Log("network blocking: " + d);
}

guard::Hooks build() {
  guard::Hooks h;
  h.Periodic.push_back(
      {"housekeeping", [](const config::Config&) -> guard::Duration { return 24h; }, housekeeping});
  h.Periodic.push_back({"netblock-check",
                        [](const config::Config& c) -> guard::Duration {
                          return c.BlockC2 ? guard::Duration(24h) : guard::Duration::zero();
                        },
                        netblockCheck});
  h.StartRealtime = startRealtime;
  h.UpdateIOCs = updater(&update::UpdateIOCs);
  h.UpdateMalpkgs = updater(&update::UpdateMalpkgs);
  h.Periodic.push_back({"update-confirm",
                        [](const config::Config&) -> guard::Duration { return 1min; },
                        confirmUpdate});
  h.Periodic.push_back(
      {"self-update",
       [](const config::Config& c) -> guard::Duration { return selfUpdateInterval(c, kVersion); },
       selfUpdate});
  return h;
}

}  // namespace

std::function<Status(const platform::Info&, const std::string&, const std::string&)>
    restartFromGuard =
        [](const platform::Info& p, const std::string& dataDir, const std::string& program) {
          return service::New(p, dataDir).RestartFromGuard(program);
        };

RollbackFn rollbackHook = rollbackIfFailed;

const guard::Hooks& guardHooks() {
  static const guard::Hooks h = build();
  return h;
}

std::chrono::seconds selfUpdateInterval(const config::Config& cfg, std::string_view version) {
  if (!cfg.AutoUpdate || version.ends_with("-dev") || cfg.ManagedBy == "app") return 0s;
  return std::chrono::seconds(std::max<int64_t>(cfg.UpdateInterval, 0));
}

update::Updater guardUpdater(guard::Guard& g) {
  update::Updater up;
  up.DataDir = g.DataDir;
  up.Current = g.Version;
  up.Exe = selfExe();
  up.Keys = trust::BuiltinKeys();
  // The release feed is asked for this machine's own system and architecture.
  up.GOOS = g.P.OS;
  up.GOARCH = g.P.Arch;
  {
    std::shared_lock lock(g.cfgMu);
    up.APIURL = g.Cfg.UpdateAPIURL;
    up.Channel = g.Cfg.UpdateChannel;
  }
  up.Log = [&g](const std::string& line) { g.Log(line); };
  return up;
}

std::pair<std::string, guard::TimePoint> lastHeartbeat(const std::string& dataDir) {
  auto r = guard::ReadHeartbeat(dataDir);
  if (!r.HB) return {"", guard::TimePoint{}};
  auto t =
      std::chrono::duration_cast<guard::Clock::duration>(std::chrono::duration<double>(r.HB->TS));
  return {r.HB->Version, guard::TimePoint(t)};
}

bool rollbackIfFailed(const Ctx& c, guard::Guard& g) {
  auto up = guardUpdater(g);
  auto [ver, at] = lastHeartbeat(g.DataDir);
  int64_t secs =
      at == guard::TimePoint{}
          ? 0
          : std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  auto [rolled, st] = up.OnGuardStart(ver, secs);
  if (!st) g.Log("update: rollback failed: " + st.error().Text());
  if (!rolled) return false;
  journal::Event ev;
  ev.Ctx = "update";
  ev.Kind = "error";
  ev.Title = "program update rolled back: the new version did not start";
  g.J.Write(ev);
  if (auto r = restartFromGuard(c.P, c.DataDir, up.Exe); !r) {
    g.Log("update: restart after rollback failed: " + r.error().Text());
  }
  return true;
}

void confirmUpdate(guard::Guard& g) {
  auto [ver, at] = lastHeartbeat(g.DataDir);
  auto up = guardUpdater(g);
  std::string confirmed = up.Confirm(ver);
  if (confirmed.empty()) return;
  g.Log("update: running " + confirmed);
  journal::Event ev;
  ev.Ctx = "update";
  ev.Kind = "update";
  ev.Title = "program update confirmed: running " + confirmed;
  g.J.Write(ev);
  g.Notifier.Desktop("QuorValith", "QuorValith updated to v" + confirmed);
}

void selfUpdate(guard::Guard& g) {
  auto mgr = service::New(g.P, g.DataDir);
  std::string running = selfExe();
  std::string installed = mgr.Exe();
  if (running != installed) {
    g.Log("update: skipped, guard runs from " + running + " rather than the install dir " +
          installed);
    return;
  }
  auto up = guardUpdater(g);
  auto found = up.Check();
  if (!found) {
    g.Log("update: check failed: " + found.error().Text());
    return;
  }
  if (!*found) return;
  const auto& rel = **found;
  if (auto st = up.Apply(rel); !st) {
    g.Log("update: " + rel.Tag + " refused: " + st.error().Text());
    journal::Event ev;
    ev.Ctx = "update";
    ev.Kind = "error";
    ev.Title = "program update " + rel.Tag + " refused";
    ev.Note = st.error().Text();
    g.J.Write(ev);
    return;
  }
  // The verified copy goes on the installer's record, so it counts as one of ours.
  if (auto rec = service::RecordInstalled(g.DataDir, up.Exe); !rec) {
    g.Log("update: could not record " + up.Exe + ": " + rec.error().Text());
  }
  journal::Event ev;
  ev.Ctx = "update";
  ev.Kind = "update";
  ev.Title = "program update " + rel.Tag + " installed; restarting";
  ev.Data = Json::object();
  ev.Data["from"] = g.Version;
  ev.Data["to"] = rel.Tag.starts_with("v") ? rel.Tag.substr(1) : rel.Tag;
  g.J.Write(ev);
  if (auto r = restartFromGuard(g.P, g.DataDir, up.Exe); !r) {
    g.Log("update: installed " + rel.Tag + " but could not restart: " + r.error().Text());
    return;
  }
  g.Stop();
}

}  // namespace qv::cli
