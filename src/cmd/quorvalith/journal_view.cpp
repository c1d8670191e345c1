#include "journal_view.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include "base/quote.h"
#include "base/strings.h"
#include "ui/text.h"

namespace qv::cli {

namespace {

using journal::Event;
using journal::TimePoint;

const Json* dataAt(const Event& e, std::string_view key) {
  if (!e.Data.is_object()) return nullptr;
  auto it = e.Data.find(std::string(key));
  return it == e.Data.end() ? nullptr : &*it;
}

// Pads to n characters (UTF-8 code points), as the columns count them.
std::string pad(std::string_view s, size_t n) {
  const size_t chars = static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  std::string out(s);
  if (chars < n) out.append(n - chars, ' ');
  return out;
}

std::string doubleText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  if (e != std::string_view::npos)
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.end(), exp);
  // Exponent form from one million up and below 0.0001, as the journal's readers expect.
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fix.ptr - buf));
}

void details(std::string& out, const Event& e) {
  const std::string in = "      ";
  if (!e.Title.empty() && label(e) != e.Title) out += in + "finding: " + e.Title + "\n";
  if (!e.Matched.empty()) out += in + "matched: " + e.Matched + "\n";
  for (const auto& ev : e.Evidence) out += in + "- " + ev + "\n";
  if (!e.Cmd.empty()) out += in + "cmd: " + e.Cmd + "\n";
  if (const Json* c = dataAt(e, "copy"); c && c->is_string()) {
    out += in + "copy: " + c->get<std::string>() + "\n";
  }
  if (!e.Note.empty()) out += in + "note: " + e.Note + "\n";
  out += in + "via: " + e.Ctx + ", v" + e.Ver + ", indicators " + e.IOCs + "\n";
}

// Journal texts come from scanned files and process lists: control characters go before
// they reach the terminal.
std::vector<Event> cleaned(const std::vector<Event>& events) {
  std::vector<Event> out = events;
  for (auto& e : out) {
    for (std::string* t :
         {&e.TS, &e.Ver, &e.IOCs, &e.Ctx, &e.Kind, &e.Sev, &e.Category, &e.Threat, &e.Title,
          &e.Path, &e.Cmd, &e.Matched, &e.Why, &e.Response, &e.Action, &e.Key, &e.Note}) {
      *t = ui::Clean(*t);
    }
    for (auto& ev : e.Evidence) ev = ui::Clean(ev);
    if (e.Data.is_object()) {
      for (auto& v : e.Data) {
        if (v.is_string()) v = ui::Clean(v.get<std::string>());
      }
    }
  }
  return out;
}

Error sinceError(const std::string& v) {
  return Error(fmt::format("--since {}: use 30m, 24h, 7d, 2w or a date like 2026-10-01", Quote(v)));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Local midnight of a "YYYY-MM-DD" date that exists; nothing otherwise.
std::optional<TimePoint> localDate(std::string_view v) {
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return std::nullopt;
  if (!allDigits(v.substr(0, 4)) || !allDigits(v.substr(5, 2)) || !allDigits(v.substr(8, 2))) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(v.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(v.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(v.substr(8, 2)));
  tm.tm_isdst = -1;
  const std::tm want = tm;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) || tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon ||
      tm.tm_mday != want.tm_mday) {
    return std::nullopt;
  }
  return journal::Clock::from_time_t(t);
}

}  // namespace

Result<TimePoint> parseSince(std::string_view value, TimePoint now) {
  const std::string v = AsciiLower(TrimAsciiSpace(value));
  if (v.empty()) return journal::kZeroTime;
  if (auto d = localDate(v)) return *d;
  if (v.size() >= 2) {
    int64_t unit = 0;
    switch (v.back()) {
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        break;
    }
    std::string_view num(v.data(), v.size() - 1);
    bool negative = false;
    if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
      negative = num[0] == '-';
      num.remove_prefix(1);
    }
    if (unit > 0 && allDigits(num)) {
      const std::string_view digits = num.substr(std::min(num.find_first_not_of('0'), num.size()));
      if (negative && !digits.empty()) return Fail(sinceError(v));
      // A span longer than the clock can hold reaches back past every event: no limit.
      constexpr int64_t kMaxSeconds = 200LL * 365 * 86400;
      if (digits.size() > 12) return journal::kZeroTime;
      int64_t count = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), count);
      if (count > kMaxSeconds / unit) return journal::kZeroTime;
      return now - std::chrono::seconds(count * unit);
    }
  }
  return Fail(sinceError(v));
}

std::string valueText(const Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_number()) return doubleText(v->get<double>());
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return v->dump();
}

std::string shortTime(std::string_view ts) {
  if (ts.size() <= 15) return std::string(ts);
  std::string s(ts.substr(0, 16));
  if (auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  return s;
}

std::string label(const Event& e) {
  std::string l =
      !e.Threat.empty() && !(e.Kind == "finding" && e.Sev != "CRITICAL") ? e.Threat : e.Title;
  if (l.size() > 44) {
    // Cut at 43 bytes, backed off to a character boundary so no half character is shown.
    size_t cut = 43;
    while (cut > 0 && (static_cast<unsigned char>(l[cut]) & 0xC0) == 0x80) --cut;
    l = l.substr(0, cut) + "…";
  }
  return l;
}

std::string target(const Event& e) {
  if (!e.Path.empty()) return e.Path;
  if (e.PID > 0) return "pid " + std::to_string(e.PID);
  if (const Json* n = dataAt(e, "name"); n && n->is_string() && !n->get<std::string>().empty()) {
    return n->get<std::string>();
  }
  if (const Json* l = dataAt(e, "line"); l && l->is_string()) return l->get<std::string>();
  return "";
}

std::string state(const Event& e) {
  const std::string& a = e.Action;
  if (a.starts_with("kept")) return "allowed";
  if (a.find("failed") != std::string::npos) return "FAILED";
  if (a.starts_with("would")) return "dry-run";
  if (!a.empty()) return "handled";
  return "open";
}

std::string groupKey(const Event& e) {
  if (e.Category == "c2_connection" || e.Category == "malicious_process") {
    return e.Category + "|" + e.Matched;
  }
  if (!e.Key.empty()) return e.Key;
  return e.Category + "|" + e.Title + "|" + e.Path;
}

std::vector<group> collapse(const std::vector<Event>& events) {
  std::vector<group> groups;
  std::map<std::string, size_t> index;
  for (const auto& e : events) {
    if (e.Kind != "finding") continue;
    auto [it, fresh] = index.try_emplace(groupKey(e), groups.size());
    if (fresh) {
      groups.push_back(group{e, e, 1});
    } else {
      groups[it->second].last = e;
      ++groups[it->second].count;
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const group& a, const group& b) { return a.last.TS < b.last.TS; });
  return groups;
}

std::string formatJournalAll(const std::vector<Event>& raw, int limit, bool withDetails) {
  const std::vector<Event> events = cleaned(raw);
  std::string out =
      "  " + pad("when", 16) + " " + pad("kind", 9) + " " + pad("severity", 9) + " what\n";
  for (const auto& e : tail(events, limit)) {
    std::string what;
    if (e.Kind == "sweep" && dataAt(e, "seconds")) {
      what = fmt::format("{}: {} repos, {} critical, {} high, {} warning in {}s", e.Title,
                         valueText(dataAt(e, "repos")), valueText(dataAt(e, "critical")),
                         valueText(dataAt(e, "high")), valueText(dataAt(e, "warning")),
                         valueText(dataAt(e, "seconds")));
    } else if (e.Kind == "action") {
      what = e.Action + "  " + label(e) + "  " + target(e);
      if (e.OK.has_value() && !*e.OK) what += "  [failed]";
    } else if (e.Kind == "finding") {
      what = label(e) + "  " + target(e);
      if (!e.Action.empty()) what += "  -> " + e.Action;
    } else if (e.Kind == "decision") {
      what = e.Action == "reviewed" ? "marked reviewed  " + label(e) + "  " + target(e)
                                    : "user answered " + e.Action + "  " + target(e);
    } else {
      what = e.Title;
    }
    out += "  " + pad(shortTime(e.TS), 16) + " " + pad(e.Kind, 9) + " " + pad(e.Sev, 9) + " " +
           std::string(TrimAsciiSpace(what)) + "\n";
    if (e.Kind == "finding" || e.Kind == "action") {
      if (!e.Why.empty()) out += "      why: " + e.Why + "\n";
      if (!e.Response.empty()) out += "      response: " + e.Response + "\n";
    }
    if (e.Kind == "error" && !e.Note.empty() && !withDetails) out += "      " + e.Note + "\n";
    if (withDetails) details(out, e);
  }
  return out;
}

std::string formatJournal(const std::vector<Event>& raw, int limit, bool withDetails) {
  const std::vector<Event> events = cleaned(raw);
  std::string out;
  const auto groups = tail(collapse(events), limit);
  if (!groups.empty()) {
    out += "  DETECTIONS (each finding once; --all shows every sighting)\n";
    out += "  " + pad("last seen", 16) + " " + pad("severity", 9) + " " + pad("state", 8) + " " +
           pad("seen", 6) + " what\n";
    for (const auto& g : groups) {
      const Event& e = g.last;
      out += "  " + pad(shortTime(e.TS), 16) + " " + pad(e.Sev, 9) + " " + pad(state(e), 8) + " " +
             pad(std::to_string(g.count) + "x", 6) + " " + label(e) + "  " + target(e) + "\n";
      out += "      why: " + e.Why + "\n";
      if (!e.Response.empty()) out += "      response: " + e.Response + "\n";
      if (g.count > 1) out += "      first seen: " + shortTime(g.first.TS) + "\n";
      if (withDetails) details(out, e);
    }
    out += "\n";
  }
  std::vector<Event> acts;
  for (const auto& e : events) {
    if (e.Kind == "action" || e.Kind == "decision" || e.Kind == "feedback" || e.Kind == "error") {
      acts.push_back(e);
    }
  }
  acts = tail(acts, limit);
  if (!acts.empty()) {
    out += "  ACTIONS AND DECISIONS\n";
    out += "  " + pad("when", 16) + " " + pad("action", 11) + " " + pad("threat", 44) + " target\n";
    for (const auto& e : acts) {
      std::string word = e.Action;
      if (e.Kind == "error") word = "ERROR";
      if (e.Kind == "decision") word = e.Action == "reviewed" ? "reviewed" : "user:" + e.Action;
      if (e.Kind == "feedback") word = "feedback";
      std::string marks;
      if (const Json* r = dataAt(e, "removed_bytes"))
        marks += "  (" + valueText(r) + " bytes stripped)";
      if (e.OK.has_value() && !*e.OK) marks += "  [failed]";
      if (const Json* d = dataAt(e, "dry_run"); d && d->is_boolean() && d->get<bool>()) {
        marks += "  [dry-run]";
      }
      out += "  " + pad(shortTime(e.TS), 16) + " " + pad(word, 11) + " " + pad(label(e), 44) + " " +
             target(e) + marks + "\n";
      if (!e.Response.empty()) out += "      why: " + e.Response + "\n";
      if (!e.Note.empty() && e.Kind != "action") out += "      note: " + e.Note + "\n";
      if (withDetails) details(out, e);
    }
    out += "\n";
  }
  if (out.empty()) return "  Nothing recorded for this selection.\n";
  out +=
      "  quorvalith history --all | --details | --severity critical | --since 7d | --kind sweep | "
      "--path TEXT | --archive\n";
  out +=
      "  quorvalith history --restore <path> | --allow <path> [--note \"why\"] | --remove <path>\n";
  return out;
}

}  // namespace qv::cli
