#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "helpers/http.h"
#include "platform/run.h"
#include "update/release.h"

// Replaces the program's own executable with a newer signed release: the checksums file
// must verify and name the release, the executable must match its hash and pass a run of
// "version" before the swap, and a version that does not start cleanly is rolled back.
namespace qv::update {

inline constexpr std::string_view kDefaultFeedURL = "https://downloads.quorvalith.com/latest.json";
inline constexpr std::string_view kBetaFeedURL = "https://downloads.quorvalith.com/releases.json";

inline constexpr int64_t kMaxFeed = 8 * 1024 * 1024;
inline constexpr int64_t kMaxChecksums = 1024 * 1024;
inline constexpr int64_t kMaxChecksumsSig = 4096;
inline constexpr int64_t kMaxExecutable = 200 * 1024 * 1024;

// A second guard start this soon after a swap, without a heartbeat of the new version,
// means the new version does not start cleanly.
inline constexpr int64_t kRollbackWindow = 120;  // seconds

inline constexpr std::string_view kStateFile = "update-state.json";

// "update-state.json": the swap waiting for confirmation and the versions rolled back.
struct State {
  std::string Version;   // installed by the last swap, not yet confirmed or rolled back
  std::string Previous;  // the version it replaced
  int64_t Time = 0;      // Unix seconds of the swap
  int64_t Starts = 0;    // guard starts since the swap
  bool Confirmed = false;
  std::vector<std::string> Failed;  // rolled back; never offered again

  bool Pending() const { return !Version.empty() && !Confirmed; }
};

// The file form (two-space indent, empty and zero keys left out) and its reading; broken
// JSON reads as the empty state.
std::string EncodeState(const State& s);
State DecodeState(std::string_view text);

class Updater {
 public:
  std::string DataDir;  // holds update-state.json
  std::string Current;  // version of the running program
  std::string Exe;      // executable to replace
  std::string APIURL;   // feed address; empty for the default
  std::string Channel = "stable";
  std::vector<std::string> Keys;  // trusted Ed25519 keys, base64
  std::string GOOS;
  std::string GOARCH;
  // The guard's limit for a whole download; callers may hand in their own client.
  helpers::HttpClient Client = [] {
    helpers::HttpOptions o;
    o.timeout = std::chrono::minutes(10);
    return helpers::HttpClient(o);
  }();
  std::function<void(const std::string&)> Log;
  std::function<void(int64_t done, int64_t total)> Progress;
  // Runs the self-test; the real runner unless a caller replaces it.
  platform::Runner Run = platform::RunCommand;
  std::chrono::milliseconds SelfTestLimit{std::chrono::seconds(30)};
  // Unix seconds now.
  std::function<int64_t()> Now;

  // The newest eligible release of the feed, or none (also when the feed is missing).
  Result<std::optional<Release>> Check() const;

  // Downloads, verifies, self-tests and swaps in the release; every failure leaves the
  // running executable in place and removes the staging folder.
  Status Apply(const Release& release);

  // Called at each guard start with the last heartbeat (empty version and time 0 when
  // there is none). Rolls a swap back when the new version restarts within two minutes
  // without a heartbeat; returns whether it did.
  std::pair<bool, Status> OnGuardStart(std::string_view heartbeatVersion, int64_t heartbeatTime);

  // Confirms a pending swap once the new version's heartbeat is seen and deletes the kept
  // executables; returns the confirmed version or "".
  std::string Confirm(std::string_view heartbeatVersion);

  State LoadState() const;
  Status saveState(const State& s) const;

  std::string FeedURL() const;

 private:
  int64_t now() const;
  void log(const std::string& msg) const;
  Status download(const ::qv::update::Asset& asset, int64_t cap, const std::string& path,
                  std::string* sha256Hex) const;
};

}  // namespace qv::update
