#include <cstdint>
#include <ctime>

#include "base/path.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "localapi/errors.h"

namespace qv::guard {

namespace {

constexpr int64_t kAttentionReadLimit = 1024 * 1024;

int64_t unixSecs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool twoOrFour(std::string_view s, size_t from, size_t n, int* out) {
  int v = 0;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::pair<std::string, SignalPtr> Guard::newBatch() {
  std::string id = newDecisionID();
  auto sig = std::make_shared<Signal>();
  std::lock_guard lock(ackMu_);
  acks_[id] = sig;
  return {id, sig};
}

void Guard::dropBatch(const std::string& id) {
  std::lock_guard lock(ackMu_);
  acks_.erase(id);
}

Status Guard::AckAlerts(const std::string& id) {
  std::lock_guard lock(ackMu_);
  auto it = acks_.find(id);
  if (it == acks_.end()) return Fail(ErrNotFound);
  SignalPtr sig = it->second;
  acks_.erase(it);
  sig->Set();
  return {};
}

void Guard::showUnlessAcked(const std::string& id, SignalPtr acked, std::function<void()> show) {
  const TimePoint end = Now() + kAckWait;
  spawn([this, id, end, acked = std::move(acked), show = std::move(show)] {
    while (true) {
      if (acked->IsSet()) return;
      if (Stopping()) {
        dropBatch(id);
        return;
      }
      if (Now() >= end) {
        // Once dropped, a late acknowledgement can no longer set the signal.
        dropBatch(id);
        if (acked->IsSet() || Stopping()) return;
        safely("desktop alert", show);
        return;
      }
      acked->WaitFor(Poll);
    }
  });
}

bool Guard::sweepNotes() {
  std::shared_lock lock(cfgMu);
  if (Cfg.NotifyMode == "all") return true;
  if (Cfg.NotifyMode == "problems") return false;
  return Cfg.NotifySweeps;
}

void Guard::note(const std::string& title, const std::string& body, bool good) {
  localapi::Note n{title, body, good, ""};
  if (Cfg.NotifyDesktop && (!good || sweepNotes())) {
    auto [id, sig] = newBatch();
    n.Batch = id;
    if (Events != nullptr && Events->PublishAll("note", localapi::ToJson(n))) {
      showUnlessAcked(id, sig, [this, title, body] { Notifier.Desktop(title, body); });
    } else {
      dropBatch(id);
      Notifier.Desktop(title, body);
    }
    return;
  }
  if (Events != nullptr) Events->Publish("note", localapi::ToJson(n));
}

void Guard::notifyAlways(const std::string& title, const std::string& body) {
  if (Events != nullptr)
    Events->Publish("note", localapi::ToJson(localapi::Note{title, body, false, ""}));
  if (Cfg.NotifyDesktop) Notifier.Desktop(title, body);
}

std::optional<TimePoint> iocDate(std::string_view version) {
  if (version.size() < 10) return std::nullopt;
  if (version[4] != '.' || version[7] != '.') return std::nullopt;
  int y, m, d;
  if (!twoOrFour(version, 0, 4, &y) || !twoOrFour(version, 5, 2, &m) ||
      !twoOrFour(version, 8, 2, &d)) {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  std::time_t t = ::timegm(&tm);
  if (tm.tm_mday != d || tm.tm_mon != m - 1) return std::nullopt;  // 31 April and the like
  return Clock::from_time_t(t);
}

std::vector<std::string> Guard::attention(TimePoint now) {
  std::vector<std::string> items;
  auto ind = IOCs();
  if (ind) {
    auto date = iocDate(ind->Version);
    if (date && now - *date > std::chrono::seconds(kStaleAfter)) items.emplace_back("iocs_stale");
  }
  if (now < PausedUntil()) items.emplace_back("paused");
  return items;
}

void Guard::notifyAttention(TimePoint now) {
  const std::string path = JoinPath(stateDir_, "attention.json");
  std::map<std::string, int64_t> last;
  if (auto text = helpers::ReadBytes(path, kAttentionReadLimit)) {
    auto doc = ParseJson(*text);
    if (doc && doc->is_object()) {
      for (const auto& [k, v] : doc->items()) {
        auto at = JsonInt(v, k, INT64_MIN, INT64_MAX);
        if (!at) {
          last.clear();
          break;
        }
        last[k] = *at;
      }
    }
  }
  const int64_t nowSecs = unixSecs(now);
  // A clock put back must not silence the reminders.
  for (auto& [k, v] : last) {
    if (v > nowSecs) v = 0;
  }
  bool stored = false;
  for (const auto& item : attention(now)) {
    if (item == "paused") continue;  // the status shows it; no reminder
    auto it = last.find(item);
    int64_t at = it == last.end() ? 0 : it->second;
    if (nowSecs - at < kRemindEvery) continue;
    if (item == "iocs_stale") {
      auto ind = IOCs();
      note("QuorValith: indicators are out of date",
           "Protection uses indicators from " + (ind ? ind->Version : std::string()) +
               ". They update automatically when you're online.",
           false);
    }
    last[item] = nowSecs;
    stored = true;
  }
  if (!stored) return;
  Json j = Json::object();
  for (const auto& [k, v] : last) j[k] = v;
  saveJSON(path, j);
}

}  // namespace qv::guard
