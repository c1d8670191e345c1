#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>

#include "base/path.h"
#include "findings/explain.h"
#include "findings/threat_name.h"
#include "helpers/helpers.h"
#include "notify/notify.h"

namespace qv::notify {

namespace {

using findings::Finding;
using findings::Severity;

constexpr std::string_view kFindingKeys[] = {"severity", "category",    "title",  "path",
                                             "details",  "remediation", "action", "meta"};

constexpr size_t kListedFindings = 5;
constexpr size_t kReasonBytes = 180;

std::string title(const std::vector<Finding>& batch) {
  const Severity top = internal::highest(batch);
  if (static_cast<int>(top) < static_cast<int>(Severity::Critical)) {
    return "QuorValith: " + findings::String(top) + " - review recommended";
  }
  for (const Finding& f : batch) {
    if (f.Severity == Severity::Critical && (f.Action.empty() || f.Action.starts_with("kept"))) {
      return "Threats found - action needed";
    }
  }
  return "Threats found - actions taken";
}

std::string line(const Finding& f) {
  std::string label =
      f.Severity == Severity::Critical ? findings::ThreatName(f) : findings::String(f.Severity);
  std::string name = f.Path.empty() ? f.Title : BaseName(f.Path);
  std::string out = label + ": " + name;
  if (!f.Action.empty()) out += " - " + f.Action;
  return out;
}

}  // namespace

std::string reason(const Finding& f) {
  return f.Action.empty() ? findings::Why(f) : findings::WhyAction(f);
}

std::pair<std::string, std::string> BuildAlert(const std::vector<Finding>& batch) {
  if (batch.empty()) return {};
  std::string body;
  if (batch.size() == 1) {
    body = line(batch.front()) + "\n" + reason(batch.front()).substr(0, kReasonBytes);
  } else {
    for (size_t i = 0; i < batch.size() && i < kListedFindings; ++i) {
      if (i > 0) body.push_back('\n');
      body += line(batch[i]);
    }
    if (batch.size() > kListedFindings) {
      body += fmt::format("\n... and {} more (quorvalith alerts)", batch.size() - kListedFindings);
    }
  }
  return {title(batch), body};
}

Json ToJson(const Alert& a) {
  Json j = Json::object();
  j["ts"] = a.TS;
  j["context"] = a.Context;
  j["why"] = a.Why;
  if (!a.Response.empty()) j["response"] = a.Response;
  const Json f = findings::ToJson(a.Finding);
  for (const auto& [k, v] : f.items()) j[k] = v;
  return j;
}

std::optional<Alert> ParseAlert(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  bool hasFinding = false;
  for (std::string_view k : kFindingKeys) hasFinding = hasFinding || j->contains(k);
  if (!hasFinding) return std::nullopt;
  Alert a;
  for (auto [key, field] : {std::pair{"ts", &a.TS}, std::pair{"context", &a.Context},
                            std::pair{"why", &a.Why}, std::pair{"response", &a.Response}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  auto f = findings::FindingFromJson(*j);
  if (!f) return std::nullopt;
  a.Finding = std::move(*f);
  if (a.Why.empty()) a.Why = findings::Why(a.Finding);
  return a;
}

std::pair<std::vector<Alert>, Status> ReadAlerts(const std::string& path, int n) {
  std::deque<Alert> kept;
  auto keep = [&](std::string_view text) {
    if (auto a = ParseAlert(text)) {
      kept.push_back(std::move(*a));
      if (n > 0 && kept.size() > static_cast<size_t>(n)) kept.pop_front();
    }
  };
  auto done = [&](Status st) {
    return std::pair{std::vector<Alert>(std::make_move_iterator(kept.begin()),
                                        std::make_move_iterator(kept.end())),
                     std::move(st)};
  };

  auto file = helpers::openRegular(path);
  if (!file) {
    if (file.error().Is(ErrNotFound)) return done({});
    return done(Fail(file.error()));
  }
  std::string pending;
  char buf[64 * 1024];
  for (;;) {
    ssize_t got = ::read(file->Fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return done(Fail(SysError("read " + path, errno)));
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (nl - start > kMaxLine) break;
      keep(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      return done(Fail(Errorf("read {}: a line is longer than {} bytes", path, kMaxLine)));
    }
  }
  if (!pending.empty()) keep(pending);
  return done({});
}

namespace internal {

Severity highest(const std::vector<Finding>& batch) {
  Severity top = batch.front().Severity;
  for (const Finding& f : batch) {
    if (static_cast<int>(f.Severity) > static_cast<int>(top)) top = f.Severity;
  }
  return top;
}

std::string alertTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace internal

}  // namespace qv::notify
