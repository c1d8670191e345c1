#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guard/guard.h"
#include "localapi/server.h"

namespace qv::guard {

// The system probe is taken at most this often; status requests in between share it.
inline constexpr std::chrono::seconds kProbeCache{15};
// systemd-run must have handed the uninstaller to the service manager within this time.
inline constexpr std::chrono::seconds kSyncLimit{30};

// The local API's view of the running guard: each request becomes one guard operation.
// The adapter holds nothing but the guard.
class apiBackend : public localapi::Backend {
 public:
  explicit apiBackend(Guard& guard) : g(guard) {}

  qv::Status AckAlerts(const std::string& batch) override;
  Result<localapi::Activity> Activity() override;
  std::vector<localapi::Alert> Alerts(int n) override;
  qv::Status Allow(const std::string& original) override;
  qv::Status Decide(const std::string& id, const std::string& answer) override;
  localapi::Hub& Events() override;
  Result<localapi::FilePreview> FilePreview(const std::string& source,
                                            const std::string& path) override;
  std::vector<localapi::HistoryEntry> History() override;
  Result<int> MarkReviewed(const std::vector<std::string>& keys, bool all) override;
  std::vector<localapi::Decision> OpenDecisions() override;
  Result<localapi::Settings> PatchSettings(const localapi::SettingsPatch& patch) override;
  Result<int64_t> Pause(int64_t minutes) override;
  Result<int> Remove(const std::string& original) override;
  qv::Status Restore(const std::string& original) override;
  qv::Status Resume() override;
  qv::Status SeenDecision(const std::string& id) override;
  localapi::Settings Settings() override;
  qv::Status StartScan() override;
  localapi::Status Status() override;
  qv::Status Uninstall() override;
  std::string Version() override;

  Guard& g;

 private:
  // Some restorable history entry has exactly this original path.
  bool restorable(const std::string& path);
  // Puts the quarantined file back after the user confirmed; errFailed when it could not.
  qv::Status restoreConfirmed(const std::string& path);
};

// The status route's state of the autostart entry, from the installer's status text.
std::string serviceState(const std::string& autostart);
// The status route's state of the command-and-control block, from its description.
std::string firewallState(const std::string& description);
// "15 minutes", "1 hour(s)" or "4 hour(s)"; nothing for a pause the app may not ask for.
std::optional<std::string> pauseText(int64_t minutes);

// The uninstaller's command line. On Linux it goes through "systemd-run --user", so that
// it outlives the guard's own unit, which it stops; the guard's folders go with it.
std::vector<std::string> uninstallLine(const platform::Info& p, const std::string& exe,
                                       const std::string& home);
// Starts a line from uninstallLine, detached; a systemd-run line that fails is started
// directly from the program's word on.
qv::Status startUninstall(Guard& g, const std::vector<std::string>& line);
// Runs a program to its end through the guard's runner, within kSyncLimit.
qv::Status runSync(Guard& g, const std::string& program, const std::vector<std::string>& args);

// The probe behind the status route's service, firewall and editor fields.
systemProbe probe(Guard& g);

// The parts of the probe and the program's own path; replaceable so tests reach no service
// manager, firewall or editor, and start nothing.
extern std::function<std::string(const platform::Info& p, const std::string& home)> autostartStatus;
extern std::function<std::string(const platform::Info& p, iocs::IOCsPtr set)> blockDescription;
extern std::function<std::string(const std::string& settingsFile)> editorStatus;
extern std::function<std::string()> programPath;

// Serves the local API on the guard's socket until the returned function is called; that
// function gives running requests 2 seconds and returns once the server has ended. When
// the socket cannot be had the guard runs without the API and the function does nothing.
std::function<void()> serveAPI(Guard& g);

}  // namespace qv::guard
