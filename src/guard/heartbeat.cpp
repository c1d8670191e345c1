/*
 * Turns the guard's heartbeat into JSON and back, and reads the stored one to tell how old it is.
 * Decoding tolerates missing and null keys, which keep their defaults, but rejects the whole
 * document if one value has the wrong kind. ReadHeartbeat builds on that: an unreadable or invalid
 * file yields the default result, without an error.
 */
#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/path.h"
#include "guard/guard.h"
#include "helpers/helpers.h"

namespace qv::guard {

namespace {
constexpr int64_t kHeartbeatReadLimit = 1024 * 1024;

// True means "nothing wrong", not "value found": a missing or null key leaves *out alone.
template <typename T>
bool take(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // bool is an integral type in C++, so it is excluded here and must be a real JSON boolean.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    auto n = JsonInt(*it, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (n) *out = static_cast<T>(*n);
    return static_cast<bool>(n);
  } else {
    try {
      *out = it->get<T>();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
}

bool take(const Json& j, const char* key, std::map<std::string, int>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // Filled aside and moved at the end, so one bad count leaves *out unchanged.
  std::map<std::string, int> m;
  for (const auto& [k, v] : it->items()) {
    auto n = JsonInt(v, k, INT_MIN, INT_MAX);
    if (!n) return false;
    m[k] = static_cast<int>(*n);
  }
  *out = std::move(m);
  return true;
}
}  // namespace

Json ToJson(const Heartbeat& h) {
  Json j = Json::object();
  j["ts"] = h.TS;
  j["pid"] = h.PID;
  j["phase"] = h.Phase;
  j["version"] = h.Version;
  j["iocs"] = h.IOCs;
  j["last_full"] = h.LastFull;
  j["repos"] = h.Repos;
  j["realtime"] = h.Realtime;
  j["action"] = h.Action;
  if (!h.Stats.empty()) {
    Json s = Json::object();
    for (const auto& [k, v] : h.Stats) s[k] = v;
    j["last_full_stats"] = s;
  }
  // Zero and empty values are left out; the decoder's defaults are relied on to restore them.
  if (h.Done != 0) j["done"] = h.Done;
  if (h.Total != 0) j["total"] = h.Total;
  if (!h.Current.empty()) j["current"] = h.Current;
  if (h.PausedUntil != 0) j["paused_until"] = h.PausedUntil;
  return j;
}

Result<Heartbeat> DecodeHeartbeat(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("heartbeat is not an object");
  Heartbeat h;
  const Json& j = *doc;
  // The chain stops at the first bad value; a negative pid is refused too.
  bool ok = take(j, "ts", &h.TS) && take(j, "pid", &h.PID) && h.PID >= 0 &&
            take(j, "phase", &h.Phase) && take(j, "version", &h.Version) &&
            take(j, "iocs", &h.IOCs) && take(j, "last_full", &h.LastFull) &&
            take(j, "repos", &h.Repos) && take(j, "realtime", &h.Realtime) &&
            take(j, "action", &h.Action) && take(j, "last_full_stats", &h.Stats) &&
            take(j, "done", &h.Done) && take(j, "total", &h.Total) &&
            take(j, "current", &h.Current) && take(j, "paused_until", &h.PausedUntil);
  if (!ok) return Fail("heartbeat has a value of the wrong kind");
  return h;
}

HeartbeatRead ReadHeartbeat(const std::string& home, TimePoint now) {
  HeartbeatRead r;
  auto text =
      helpers::ReadBytes(JoinPath(JoinPath(home, "guard"), "heartbeat.json"), kHeartbeatReadLimit);
  if (!text) return r;
  auto h = DecodeHeartbeat(*text);
  if (!h) return r;
  double nowSecs = std::chrono::duration<double>(now.time_since_epoch()).count();
  // Age is measured from the time written inside the file, not from its modification time.
  r.Age = std::chrono::duration<double>(nowSecs - h->TS);
  r.Fresh = r.Age < std::chrono::duration<double>(kFresh);
  r.HB = std::move(*h);
  return r;
}

}  // namespace qv::guard
