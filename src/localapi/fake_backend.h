#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localapi/server.h"

namespace qv::localapi {

// FakeBackend stands in for the guard in tests and the benchmark: it records each call
// and answers with set records, or with the error set for that operation's name.
class FakeBackend : public Backend {
 public:
  std::mutex mu;
  std::vector<std::string> calls;  // "Name arg1 arg2"
  std::map<std::string, Error> errors;
  localapi::Status status;
  std::vector<Alert> alerts;
  std::vector<HistoryEntry> history;
  std::vector<Decision> decisions;
  localapi::Settings settings;
  localapi::Activity activity;
  localapi::FilePreview preview;
  std::optional<SettingsPatch> lastPatch;
  int marked = 0;
  int removed = 0;
  int64_t pausedUntil = 0;
  std::string version = "1.2.3";
  Hub hub;

  int CallCount() {
    std::lock_guard l(mu);
    return static_cast<int>(calls.size());
  }
  std::string LastCall() {
    std::lock_guard l(mu);
    return calls.empty() ? "" : calls.back();
  }

  qv::Status AckAlerts(const std::string& batch) override { return done("AckAlerts " + batch); }
  Result<localapi::Activity> Activity() override { return give("Activity", activity); }
  std::vector<Alert> Alerts(int n) override {
    note("Alerts " + std::to_string(n));
    return alerts;
  }
  qv::Status Allow(const std::string& p) override { return done("Allow " + p); }
  qv::Status Decide(const std::string& id, const std::string& answer) override {
    return done("Decide " + id + " " + answer);
  }
  Hub& Events() override { return hub; }
  Result<localapi::FilePreview> FilePreview(const std::string& source,
                                            const std::string& path) override {
    return give("FilePreview " + source + " " + path, preview);
  }
  std::vector<HistoryEntry> History() override {
    note("History");
    return history;
  }
  Result<int> MarkReviewed(const std::vector<std::string>& keys, bool all) override {
    std::string call = "MarkReviewed";
    for (const auto& k : keys) call += " " + k;
    if (all) call += " all";
    return give(call, marked);
  }
  std::vector<Decision> OpenDecisions() override {
    note("OpenDecisions");
    return decisions;
  }
  Result<localapi::Settings> PatchSettings(const SettingsPatch& p) override {
    {
      std::lock_guard l(mu);
      lastPatch = p;
    }
    return give("PatchSettings", settings);
  }
  Result<int64_t> Pause(int64_t minutes) override {
    return give("Pause " + std::to_string(minutes), pausedUntil);
  }
  Result<int> Remove(const std::string& p) override { return give("Remove " + p, removed); }
  qv::Status Restore(const std::string& p) override { return done("Restore " + p); }
  qv::Status Resume() override { return done("Resume"); }
  qv::Status SeenDecision(const std::string& id) override { return done("SeenDecision " + id); }
  localapi::Settings Settings() override {
    note("Settings");
    return settings;
  }
  qv::Status StartScan() override { return done("StartScan"); }
  localapi::Status Status() override {
    note("Status");
    std::lock_guard l(mu);
    return status;
  }
  qv::Status Uninstall() override { return done("Uninstall"); }
  std::string Version() override { return version; }

 private:
  void note(const std::string& call) {
    std::lock_guard l(mu);
    calls.push_back(call);
  }
  std::optional<Error> errorFor(const std::string& call) {
    note(call);
    std::lock_guard l(mu);
    auto it = errors.find(call.substr(0, call.find(' ')));
    if (it == errors.end()) return std::nullopt;
    return it->second;
  }
  qv::Status done(const std::string& call) {
    if (auto e = errorFor(call)) return Fail(*e);
    return {};
  }
  template <typename T>
  Result<T> give(const std::string& call, const T& value) {
    if (auto e = errorFor(call)) return Fail(*e);
    std::lock_guard l(mu);
    return value;
  }
};

}  // namespace qv::localapi
