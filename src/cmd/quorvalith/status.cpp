#include "status.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "guard/guard.h"
#include "harden/harden.h"
#include "malpkgs/malpkgs.h"
#include "protection_cmd.h"
#include "report/report.h"
#include "service/service.h"
#include "ui/text.h"

namespace qv::cli {

StatusRowsFn statusRows = [](const Ctx&) {
  return std::vector<StatusRow>{{"Guard", "not available in this build"}};
};

std::function<time_t()> statusClock = [] { return time(nullptr); };

std::vector<StatusRow> insertBehindGuard(std::vector<StatusRow> rows,
                                         const std::vector<StatusRow>& extra) {
  auto at = rows.begin();
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->first == "Guard") {
      at = it + 1;
      break;
    }
  }
  rows.insert(at, extra.begin(), extra.end());
  return rows;
}

namespace {

constexpr int64_t kDay = 86400;

std::string describeFirewall(const Ctx& c) { return newBlocker(c.P, c.I, nullptr).Describe(); }

}  // namespace

health readHealth(const Ctx& c, time_t now) {
  health h;
  h.now = now;
  h.iocVersion = c.I ? c.I->Version : "";
  const auto hb = guard::ReadHeartbeat(c.DataDir, std::chrono::system_clock::from_time_t(now));
  h.alive = hb.HB.has_value() && hb.Fresh;
  if (hb.HB) {
    h.guardVersion = hb.HB->Version;
    h.realtime = hb.HB->Realtime;
    h.repos = hb.HB->Repos;
    if (hb.HB->LastFull > 0) h.lastFull = static_cast<time_t>(hb.HB->LastFull);
  }
  const service::Manager m = newManager(c);
  h.service = m.Status();
  h.systemService = m.System;
  h.firewall = describeFirewall(c);
  for (const auto& [name, path] : c.P.EditorSettings())
    h.editors[name] = harden::EditorStatus(path);
  if (auto r = report::Latest(c.DataDir)) {
    h.haveReport = true;
    h.critical = r->Stats.Critical;
    h.high = r->Stats.High;
  }
  return h;
}

std::pair<std::string, bool> malpkgsAge(const std::string& version, int64_t generated, time_t now) {
  const int64_t age = static_cast<int64_t>(now) - generated;
  const int64_t d = age / 3600 / 24;
  const std::string days = d == 1 ? "1 day" : fmt::format("{} days", d);
  return {version + ", " + days + " old", age > 14 * kDay};
}

std::pair<std::string, bool> malpkgsStatus(const std::string& dataDir, time_t now) {
  auto list = malpkgs::Load(dataDir);
  if (!list) return {"not downloaded yet (quorvalith update-iocs)", false};
  return malpkgsAge(list->Version(), list->Generated().unix, now);
}

namespace {

int cmdStatus(const std::vector<std::string>&) {
  auto ctx = MustCtx();
  if (!ctx) return 2;
  const Ctx& c = *ctx;
  ui::UI u = NewUI(false, false);
  const time_t now = statusClock();
  const health h = readHealth(c, now);
  const std::vector<check> list = h.checks();

  std::ostream& o = Out();
  for (const auto& line : statusHeader(u, list, h)) o << line << "\n";
  for (const auto& line : statusChecks(u, list)) o << line << "\n";
  o << "\n  " << u.C("BOLD", "DETAILS") << "\n";

  const auto [malpkgsText, stale] = malpkgsStatus(c.DataDir, now);
  std::vector<StatusRow> rows = statusRows(c);
  const std::string source = !c.I || c.I->Source.empty() ? "bundled" : c.I->Source;
  rows.emplace_back("Indicators", (c.I ? c.I->Version : "") + " (" + source + ")");
  rows.emplace_back("Action / auto-kill / prompt",
                    fmt::format("{} / {} / {}", c.Cfg.Action, c.Cfg.AutoKill, c.Cfg.Prompt));
  rows.emplace_back("Webhook", c.Cfg.WebhookURL.empty() ? "none" : "configured");
  rows.emplace_back("Firewall", h.firewall);
  rows.emplace_back("Data dir", c.DataDir);
  rows.emplace_back("Disk use", diskSummary(c));
  rows.emplace_back("Malicious-package list", malpkgsText);
  for (const auto& [label, value] : rows) {
    o << "    " << u.C("BOLD_CYAN", fmt::format("{:<28}", label + ":")) << " " << value << "\n";
  }
  if (stale)
    u.Warn("The malicious-package list is out of date. Run quorvalith update-iocs to refresh it.");

  if (auto r = report::Latest(c.DataDir)) {
    o << fmt::format("\n  {} ({}): {} repos, {} critical, {} high, {} warning\n",
                     u.C("BOLD", "LATEST SWEEP"), ui::Clean(r->Generated), r->Stats.ReposScanned,
                     r->Stats.Critical, r->Stats.High, r->Stats.Warning);
    for (const auto& f : r->Findings) {
      if (f.Severity != findings::Severity::High && f.Severity != findings::Severity::Critical)
        continue;
      // Titles and paths come from scanned files.
      o << fmt::format("    [{}] {}  {}  {}\n", findings::String(f.Severity), ui::Clean(f.Title),
                       ui::Clean(f.Path), ui::Clean(f.Action));
    }
  }

  o << "\n  " << u.C("BOLD", "EDITOR HARDENING") << "\n";
  for (const auto& [name, text] : h.editors) {
    const std::string mark = text == "off" ? u.C("BOLD_GREEN", "OK") : u.C("BOLD_RED", "!!");
    o << fmt::format("    {}  {:<18} task.allowAutomaticTasks = {}\n", mark, name, ui::Clean(text));
  }
  o << "\n";
  return 0;
}

}  // namespace

void registerStatus() {
  Commands().push_back({"status", "protection status, hardening and the latest report", cmdStatus});
}

}  // namespace qv::cli
