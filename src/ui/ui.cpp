#include "ui/ui.h"

#include <stdlib.h>

#include <iostream>
#include <map>

#include "findings/explain.h"

namespace qv::ui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\r\x1b[K";

const std::map<std::string, std::string, std::less<>>& colorTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"BOLD", "\x1b[1m"},           {"DIM", "\x1b[2m"},           {"RED", "\x1b[0;31m"},
      {"BOLD_RED", "\x1b[1;31m"},    {"BOLD_GREEN", "\x1b[1;32m"}, {"YELLOW", "\x1b[0;33m"},
      {"BOLD_YELLOW", "\x1b[1;33m"}, {"CYAN", "\x1b[0;36m"},       {"BOLD_CYAN", "\x1b[1;36m"},
  };
  return table;
}

struct SevStyle {
  std::string_view label;
  std::string_view color;
  std::string_view emoji;
};

// Levels outside the scale print as INFO, the way their name reads.
SevStyle styleOf(findings::Severity sev) {
  switch (static_cast<int>(sev)) {
    case 3:
      return {"CRITICAL", "BOLD_RED", "critical"};
    case 2:
      return {"HIGH", "RED", "high"};
    case 1:
      return {"WARNING", "BOLD_YELLOW", "warning"};
    default:
      return {"INFO", "CYAN", "note"};
  }
}

std::string rule(char c, int n) { return std::string(static_cast<size_t>(n), c); }

constexpr const char* kAfterSteps[] = {
    "1. Rotate: GitHub PATs, SSH keys, npm tokens, cloud/deploy tokens (Vercel/Netlify/AWS).",
    "2. Revoke OAuth apps & GitHub App installs you don't recognise.",
    "3. Enable hardware-backed 2FA on GitHub and npm.",
    "4. In VS Code set \"task.allowAutomaticTasks\" to \"off\".",
    "5. Report: https://opensourcemalware.com",
};

}  // namespace

UI UI::New(bool ci, bool quiet) {
  UI u = New(ci, quiet, std::cout, IsCharDevice(1));
  u.out_ = nullptr;
  return u;
}

UI UI::New(bool ci, bool quiet, std::ostream& out, bool outIsCharDevice) {
  UI u;
  u.CI = ci;
  u.Quiet = quiet;
  const char* noColor = getenv("NO_COLOR");
  bool on = !ci && (noColor == nullptr || *noColor == '\0') && outIsCharDevice;
  u.color_ = on;
  u.emoji_ = on;
  u.out_ = &out;
  return u;
}

void UI::write(std::string_view s) {
  std::ostream& o = out_ != nullptr ? *out_ : std::cout;
  o.write(s.data(), static_cast<std::streamsize>(s.size()));
  o.flush();
  // A failed write is ignored and must not silence the lines after it.
  o.clear();
}

void UI::line(const std::string& text) {
  std::string buf;
  if (barLive_) {
    buf.append(kEraseLine);
    barLive_ = false;
  }
  buf.append(text);
  buf.push_back('\n');
  write(buf);
}

std::string UI::Mark(std::string_view key, std::string_view fallback) const {
  std::string_view e = emojiOf(key);
  if (emoji_ && !e.empty()) return std::string(e);
  return std::string(fallback);
}

std::string UI::emojiPrefix(std::string_view key) const {
  std::string_view e = emojiOf(key);
  if (!emoji_ || e.empty()) return "";
  return std::string(e) + " ";
}

std::string UI::SeverityPrefix(findings::Severity sev) const {
  return emojiPrefix(styleOf(sev).emoji);
}

std::string UI::C(std::string_view color, std::string_view text) const {
  if (!color_) return std::string(text);
  std::string out;
  const auto& table = colorTable();
  if (auto it = table.find(color); it != table.end()) out = it->second;
  out.append(text);
  out.append(kReset);
  return out;
}

void UI::status(std::string_view key, std::string_view fallback, std::string_view color,
                std::string_view msg) {
  P("  {} {}", Mark(key, fallback), C(color, Clean(msg)));
}

void UI::OK(std::string_view msg) { status("ok", "+", "BOLD_GREEN", msg); }
void UI::Info(std::string_view msg) { status("info", "i", "CYAN", msg); }
void UI::Warn(std::string_view msg) { status("warn", "!", "YELLOW", msg); }
void UI::Err(std::string_view msg) { status("err", "x", "BOLD_RED", msg); }

void UI::Progress(std::string_view msg) {
  if (CI) return;
  P("  > {}", C("DIM", Clean(msg)));
}

void UI::Section(std::string_view title) {
  P("");
  P("{}", C("BOLD", rule('-', 70)));
  P("{}", C("BOLD", fmt::format("  {}", Clean(title))));
  P("{}", C("BOLD", rule('-', 70)));
}

void UI::Banner(std::string_view version, std::string_view iocVersion) {
  P("");
  P("{}", C("BOLD_CYAN", rule('=', 70)));
  P("{}", C("BOLD_CYAN", fmt::format("  {}QuorValith v{} - malware protection for developers",
                                     emojiPrefix("shield"), Clean(version))));
  P("{}", C("BOLD_CYAN", fmt::format("  Cross-platform | Indicators {}", Clean(iocVersion))));
  P("{}", C("BOLD_CYAN", rule('=', 70)));
  P("");
}

void UI::Finding(const findings::Finding& f) {
  SevStyle st = styleOf(f.Severity);
  P("  {}[{}] {}", emojiPrefix(st.emoji), C(st.color, st.label), C("BOLD", Clean(f.Title)));
  if (!f.Path.empty()) P("      Path: {}", Clean(f.Path));
  for (const std::string& l : cleanLines(f.Details)) P("      {}", C("DIM", l));
  if (static_cast<int>(f.Severity) > 0) {
    P("      {}", C("CYAN", "Why: " + Clean(findings::Why(f))));
  }
  if (!f.Action.empty()) {
    P("      {}", C("BOLD_GREEN", "Action: " + Clean(f.Action)));
    P("      {}", C("CYAN", Clean(findings::WhyAction(f))));
  }
}

void UI::Summary(const findings::Stats& s) {
  P("");
  P("{}", C("BOLD", rule('=', 70)));
  P("{}", C("BOLD", "  " + emojiPrefix("scan") + "SCAN SUMMARY"));
  P("{}", C("BOLD", rule('=', 70)));
  auto row = [&](std::string_view label, const std::string& value, std::string_view color) {
    P("  {:<30} {}", C("BOLD_CYAN", std::string(label) + ":"), C(color, value));
  };
  auto count = [](auto n) { return fmt::format("{}", n); };
  row("Platform", Clean(s.PlatformName), "");
  row("Duration", fmt::format("{:.1f}s", s.ScanDuration), "");
  row("Repos scanned", count(s.ReposScanned), "");
  row("Repos infected", count(s.ReposInfected), s.ReposInfected > 0 ? "BOLD_RED" : "BOLD_GREEN");
  if (s.ReposPastInfected > 0) {
    row("Repos with old infections", count(s.ReposPastInfected), "BOLD_YELLOW");
  }
  row("Files checked", count(s.FilesChecked), "");
  P("");
  row("CRITICAL", count(s.Critical), s.Critical > 0 ? "BOLD_RED" : "DIM");
  row("HIGH", count(s.High), s.High > 0 ? "RED" : "DIM");
  row("WARNING", count(s.Warning), s.Warning > 0 ? "BOLD_YELLOW" : "DIM");
  row("INFO", count(s.Info), "DIM");
  P("");
  if (s.Critical + s.High > 0) {
    row("Status", "INFECTIONS DETECTED", "BOLD_RED");
  } else if (s.Warning > 0) {
    row("Status", "REVIEW WARNINGS", "BOLD_YELLOW");
  } else {
    row("Status", "CLEAN", "BOLD_GREEN");
  }
  P("{}", C("BOLD", rule('=', 70)));
}

void UI::Remediation(const std::vector<findings::Finding>& list) {
  bool any = false;
  for (const auto& f : list) any = any || static_cast<int>(f.Severity) > 0;
  if (!any) return;
  P("");
  P("{}", C("BOLD", "  REMEDIATION (by priority)"));
  P("  {}", rule('-', 66));
  struct Tier {
    int level;
    std::string_view title;
  };
  static constexpr Tier kTiers[] = {
      {3, "CRITICAL - act now"},
      {2, "HIGH - rotate credentials & audit"},
      {1, "WARNING - review"},
  };
  for (const Tier& t : kTiers) {
    std::vector<std::string> texts;
    for (const auto& f : list) {
      if (static_cast<int>(f.Severity) != t.level || f.Remediation.empty()) continue;
      bool seen = false;
      for (const auto& x : texts) seen = seen || x == f.Remediation;
      if (!seen) texts.push_back(f.Remediation);
    }
    if (texts.empty()) continue;
    P("");
    P("  {}{}", emojiPrefix(styleOf(static_cast<findings::Severity>(t.level)).emoji), t.title);
    for (const auto& text : texts) {
      for (const auto& l : cleanLines(text)) P("    {}", l);
    }
  }
  P("");
  P("  After ANY critical/high finding, regardless of what else you do:");
  for (const char* s : kAfterSteps) P("    {}", s);
  P("");
}

std::string UI::Bar(double fraction, std::string_view color) const {
  constexpr int kWidth = 24;
  if (!color_) return PlainBar(kWidth, fraction);
  auto [filled, empty] = BarCells(kWidth, fraction);
  std::string out = C(color, filled);
  if (!empty.empty()) out += C("DIM", empty);
  return out;
}

void UI::Meter(double fraction, std::string_view label, std::string_view detail) {
  if (Quiet || !color_) return;
  std::string d = Clean(detail);
  if (d.size() > 50) {
    // Cut at a character boundary: half a character must not reach the terminal.
    size_t from = d.size() - 47;
    while (from < d.size() && (static_cast<unsigned char>(d[from]) & 0xC0) == 0x80) ++from;
    d = "..." + d.substr(from);
  }
  std::string buf(kEraseLine);
  buf += fmt::format("  {}  {}  {}  {}", Bar(fraction, "BOLD_CYAN"), C("BOLD", Clean(label)),
                     C("DIM", fmt::format("{:3.0f}%", 100 * fraction)), C("DIM", d));
  barLive_ = true;
  if (fraction >= 1) {
    buf.push_back('\n');
    barLive_ = false;
  }
  write(buf);
}

void UI::Step(int i, int n, std::string_view label) {
  if (Quiet || n <= 0) return;
  if (color_) {
    Meter(static_cast<double>(i) / n, fmt::format("{}/{}", i, n), label);
    return;
  }
  if (CI && i != n) return;
  P("  {} [{}/{}] {}", Mark("step", ">"), i, n, Clean(label));
}

}  // namespace qv::ui
