#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/path.h"
#include "base/strings.h"
#include "guard/guard.h"
#include "protection_cmd.h"

namespace qv::cli {

namespace {

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  return JoinClean(cwd, p);
}

std::string defaultBundleName() {
  const time_t now = ::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  return std::string("quorvalith-feedback-") +
         std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm)) + ".zip";
}

int cmdFeedback(const std::vector<std::string>& args) {
  int64_t days = 14;
  std::string out, falsePositive, note;
  bool noRedact = false;
  FlagSet fs("feedback",
             "[--days N] [--out FILE] [--no-redact] | --false-positive PATH [--note TEXT]");
  fs.Int("days", &days, "how many days of activity to include");
  fs.String("out", &out, "write the bundle to `FILE` (default: ./quorvalith-feedback-DATE.zip)");
  fs.Bool("no-redact", &noRedact, "keep paths, user and host names (secrets are still masked)");
  fs.String("false-positive", &falsePositive, "record that the finding on `PATH` was wrong");
  fs.String("note", &note, "with --false-positive: what the file really is");
  if (!ParseInterspersed(fs, args)) return 2;
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);
  auto j = OpenJournal(*c);
  if (!falsePositive.empty()) {
    const std::string abs = absolute(falsePositive);
    journal::Event e;
    e.Ctx = "cli";
    e.Kind = "feedback";
    e.Title = "marked as a false positive";
    e.Path = abs;
    e.Note = note;
    j->Write(e);
    u.OK("Recorded. It is included in the next feedback bundle.");
    u.Info("To also restore the file and stop flagging it:  quorvalith history --allow " + abs);
    return 0;
  }
  const std::string path = out.empty() ? defaultBundleName() : out;
  feedback::Redactor r;
  if (!noRedact) r = redactorFor(c->P.Home, c->P.Hostname);
  const auto since = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  auto b = feedback::WriteBundle(path, c->DataDir, feedbackSummary(*c), config::Encode(c->Cfg), &r,
                                 since);
  if (!b) {
    u.Err("Could not write the bundle: " + b.error().Text());
    return 2;
  }
  u.OK("Feedback bundle written: " + absolute(b->Path));
  u.P("      {} events from the last {} days; files: {}", b->Events, days, Join(b->Files, ", "));
  if (noRedact) {
    u.Warn("Not redacted: paths, user and host names are included.");
  } else {
    u.P("      Redacted: home folder shown as ~, user and host names removed, token-shaped strings "
        "masked.");
  }
  u.Info(
      "Nothing was sent anywhere. Look inside with `unzip -l`, then send the file to whoever "
      "maintains QuorValith for you.");
  return 0;
}

}  // namespace

std::string feedbackSummary(const Ctx& c) {
  std::string o;
  o += fmt::format("QuorValith {} on {}/{} ({})\n", kVersion, c.P.OS, c.P.Arch, c.P.DisplayName());
  o += fmt::format("indicators: {} ({})\n", c.I ? c.I->Version : "", c.I ? c.I->Source : "");
  const auto hb = guard::ReadHeartbeat(c.DataDir);
  if (hb.HB) {
    o += fmt::format("guard: alive={} phase={} age={}s version={} real-time={} repos={}\n",
                     hb.Fresh, hb.HB->Phase, static_cast<int64_t>(hb.Age.count()), hb.HB->Version,
                     hb.HB->Realtime, hb.HB->Repos);
  } else {
    o += "guard: no heartbeat\n";
  }
  o += fmt::format("service: {}\n", newManager(c).Status());
  o += fmt::format("firewall: {}\n", newBlocker(c.P, nullptr, nullptr).Describe());
  o += fmt::format("policy: action={} auto_kill={} prompt={} deep={} realtime={}\n", c.Cfg.Action,
                   c.Cfg.AutoKill, c.Cfg.Prompt, c.Cfg.Deep, c.Cfg.Realtime);
  o += fmt::format("roots: {}\n", c.Cfg.Roots([&] { return c.P.CommonProjectDirs(); }).size());
  return o;
}

void registerFeedback() {
  Commands().push_back({"feedback",
                        "bundle this machine's activity for analysis, or report a false positive",
                        cmdFeedback});
}

}  // namespace qv::cli
