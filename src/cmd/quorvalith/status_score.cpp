#include "status_score.h"

#include <fmt/format.h>

#include <algorithm>

#include "app.h"
#include "base/strings.h"

namespace qv::cli {

namespace {

constexpr int64_t kDay = 86400;

std::string countOf(int n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

check guardCheck(const health& h) {
  if (h.alive) return {"Background guard", 25, 25, "alive, v" + h.guardVersion, ""};
  return {"Background guard", 0, 25, "not running", "quorvalith install"};
}

check realtimeCheck(const health& h) {
  const std::string name = "Real-time file protection";
  if (!h.alive) return {name, 0, 15, "needs the guard", "quorvalith install"};
  if (h.realtime.empty() || h.realtime == "off") {
    return {name, 0, 15, "off: files are only checked by the scheduled sweeps",
            "quorvalith install"};
  }
  if (h.realtime == "poll" || h.realtime == "polling") {
    return {name, 8, 15, "polling: a new file is noticed with a delay", "quorvalith install"};
  }
  if (h.realtime == "fsnotify+poll") {
    return {name, 12, 15,
            "most folders are watched; the rest are checked every 10 seconds (the system watch "
            "limit was reached)",
            "Linux: sudo sysctl fs.inotify.max_user_watches=524288"};
  }
  return {name, 15, 15, "every file is checked as it is written (" + h.realtime + ")", ""};
}

check serviceCheck(const health& h) {
  const std::string name = h.systemService ? "Starts at boot" : "Starts when you sign in";
  const std::string& s = h.service;
  if (s == "active" || s == "running" || s == "startup launcher" ||
      s == "scheduled task registered") {
    return {name, 10, 10, s, ""};
  }
  return {name, 0, 10, s,
          h.systemService ? "sudo quorvalith install --server" : "quorvalith install"};
}

check firewallCheck(const health& h) {
  const std::string name = "Malware servers blocked";
  if (startsWith(h.firewall, "active (persistent") && h.firewall.find(" - ") == std::string::npos) {
    return {name, 10, 10, "in the firewall, kept across restarts", ""};
  }
  if (startsWith(h.firewall, "active")) {
    return {name, 5, 10, "blocked now, but not reliably kept", "quorvalith protect --install"};
  }
  return {name, 0, 10, "not blocked", "quorvalith protect --install"};
}

check editorsCheck(const health& h) {
  const std::string name = "Editors cannot auto-run tasks";
  if (h.editors.empty()) return {name, 10, 10, "no VS Code-family editor found", ""};
  const int n = static_cast<int>(h.editors.size());
  const int hardened = static_cast<int>(std::count_if(
      h.editors.begin(), h.editors.end(), [](const auto& e) { return e.second == "off"; }));
  if (hardened == n)
    return {name, 10, 10, countOf(hardened, "editor", "editors") + " hardened", ""};
  return {name, hardened * 10 / n, 10, fmt::format("{} of {} editors hardened", hardened, n),
          "quorvalith harden"};
}

check iocCheck(const health& h) {
  const std::string name = "Indicators up to date";
  auto [age, known] = iocAge(h.iocVersion, h.now);
  if (known && age > 30 * kDay) {
    return {name, 2, 5, fmt::format("{}, {} days old", h.iocVersion, age / 3600 / 24),
            "quorvalith update-iocs"};
  }
  return {name, 5, 5, h.iocVersion, ""};
}

check sweepCheck(const health& h) {
  const std::string name = "Recent full sweep";
  if (h.lastFull == 0) return {name, 0, 5, "never", "quorvalith scan --home"};
  if (h.now - h.lastFull <= kDay) {
    return {name, 5, 5,
            localMinute(h.lastFull) + ", " + countOf(h.repos, "repository", "repositories"), ""};
  }
  return {name, 0, 5, "last one " + localMinute(h.lastFull), "quorvalith scan --home"};
}

check findingsCheck(const health& h) {
  const std::string name = "Nothing critical or high found";
  if (!h.haveReport) return {name, 0, 20, "no sweep has finished yet", "quorvalith scan --home"};
  if (h.critical + h.high > 0) {
    return {name, 0, 20,
            fmt::format("the latest sweep found {} critical and {} high", h.critical, h.high),
            "quorvalith scan --home --fix"};
  }
  return {name, 20, 20, "the latest sweep found none", ""};
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::vector<std::string_view> kShield = {
    "▄██████████████████▄", "██                ██", "██    ▄██████▄    ██",
    "██   ██      ██   ██", "██   ██   ▄  ██   ██", "▀█▄   ▀██████▄   ▄█▀",
    "  ▀█▄          ▄█▀  ", "    ▀██▄    ▄██▀    ", "       ▀████▀       ",
};

std::vector<check> health::checks() const {
  return {guardCheck(*this),   realtimeCheck(*this), serviceCheck(*this), firewallCheck(*this),
          editorsCheck(*this), iocCheck(*this),      sweepCheck(*this),   findingsCheck(*this)};
}

std::pair<int64_t, bool> iocAge(std::string_view version, time_t now) {
  if (version.size() <= 9) return {0, false};
  const std::string_view d = version.substr(0, 10);
  if (d[4] != '.' || d[7] != '.' || !digits(d.substr(0, 4)) || !digits(d.substr(5, 2)) ||
      !digits(d.substr(8, 2))) {
    return {0, false};
  }
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(d.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(d.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(d.substr(8, 2)));
  // A month or day out of range is no date; timegm would roll it over.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1) return {0, false};
  const std::tm asked = tm;
  const time_t at = timegm(&tm);
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return {0, false};
  return {static_cast<int64_t>(now) - static_cast<int64_t>(at), true};
}

std::vector<std::string> wrapText(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::string_view w : SplitFields(text)) {
    if (cur.empty()) {
      cur = std::string(w);
    } else if (cur.size() + 1 + w.size() > width) {
      lines.push_back(std::move(cur));
      cur = std::string(w);
    } else {
      cur += ' ';
      cur += w;
    }
  }
  lines.push_back(std::move(cur));
  return lines;
}

int scoreOf(const std::vector<check>& checks) {
  int sum = 0;
  for (const auto& c : checks) sum += c.points;
  return sum;
}

verdict verdictOf(const std::vector<check>& checks, const health& h) {
  const int sum = scoreOf(checks);
  if (h.haveReport && h.critical + h.high > 0) {
    return {"THREATS FOUND", "BOLD_RED",
            "The latest sweep found malware indicators on this computer. See them with "
            "`quorvalith history`."};
  }
  if (sum >= 90) {
    return {"PROTECTED", "BOLD_GREEN",
            "Files are checked as they are written, the malware's servers are blocked and "
            "editors cannot auto-run tasks."};
  }
  if (sum >= 65) {
    return {"PARTLY PROTECTED", "BOLD_YELLOW",
            "The main protection is working, but some layers are missing. The list below says "
            "which, and how to add them."};
  }
  return {"AT RISK", "BOLD_RED",
          "This computer is not being watched for the malware. Run `quorvalith install` to turn "
          "the protection on."};
}

std::string localMinute(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm));
}

std::vector<std::string> statusHeader(const ui::UI& u, const std::vector<check>& checks,
                                      const health& h) {
  const int sum = scoreOf(checks);
  const verdict v = verdictOf(checks, h);
  const std::string bar = u.Bar(sum / 100.0, v.style);
  if (!u.Color()) {
    return {"", fmt::format("  QuorValith {} - malware protection for developers", kVersion), "",
            fmt::format("  Protection:  {}  {}/100  {}", v.word, sum, bar), "  " + v.text};
  }
  std::vector<std::string> r;
  r.push_back(u.C("BOLD", fmt::format("QuorValith {}", kVersion)));
  r.push_back(u.C("DIM", "Malware protection for developers"));
  r.emplace_back();
  r.push_back(u.C(v.style, v.word) + "  " + bar + "  " + u.C("BOLD", fmt::format("{}/100", sum)));
  for (auto& line : wrapText(v.text, 58)) r.push_back(std::move(line));
  r.emplace_back();
  if (h.alive) {
    r.push_back(u.C("BOLD_GREEN", "● ") + "watching " +
                countOf(h.repos, "repository", "repositories"));
  } else {
    r.push_back(u.C("BOLD_RED", "● ") + "the guard is not running");
  }
  std::vector<std::string> out{""};
  const size_t rows = std::max(kShield.size(), r.size());
  for (size_t i = 0; i < rows; ++i) {
    const std::string logo = i < kShield.size() ? u.C(v.style, kShield[i]) : std::string(20, ' ');
    out.push_back(rtrim("  " + logo + "   " + (i < r.size() ? r[i] : std::string())));
  }
  return out;
}

std::vector<std::string> statusChecks(const ui::UI& u, const std::vector<check>& checks) {
  std::vector<std::string> out{"", "  " + u.C("BOLD", "PROTECTION")};
  size_t w = 0;
  for (const auto& c : checks) w = std::max(w, c.name.size());
  for (const auto& c : checks) {
    const std::string mark = c.points == 0      ? u.C("BOLD_RED", "!!")
                             : c.points < c.max ? u.C("BOLD_YELLOW", " !")
                                                : u.C("BOLD_GREEN", "OK");
    out.push_back(fmt::format("    {}  {:<{}}  {}", mark, c.name, w, u.C("DIM", c.note)));
    if (!c.fix.empty()) {
      out.push_back(fmt::format("        {:<{}}  {} {}", "", w, u.C("CYAN", "fix:"), c.fix));
    }
  }
  return out;
}

}  // namespace qv::cli
