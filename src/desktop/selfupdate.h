#pragma once

// The app's own updates: the newest signed release for this system from the release feed,
// downloaded only after the signed checksum list, its release line and the file's SHA-256
// agree, and the texts the page shows for a check or an install.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "helpers/http.h"

namespace qv::desktop {

// Every refusal of an address, a release, a signature or a checksum wraps it.
inline constexpr Sentinel ErrNotVerified{"the update could not be verified"};

inline constexpr int64_t kMaxFeedBody = 8 * 1024 * 1024;
inline constexpr int64_t kMaxChecksumsBody = 1024 * 1024;
inline constexpr int64_t kMaxSignatureBody = 4096;
// The largest download, listed or not.
inline constexpr int64_t kMaxAppDownload = 300LL * 1024 * 1024;
inline constexpr int kMaxFeedRedirects = 4;
// One request of the default client, download included.
inline constexpr std::chrono::seconds kFeedTimeout{900};
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::string_view kFeedUserAgent = "quorvalith-desktop";

// The release chosen for this app.
struct DesktopRelease {
  std::string Version;    // "tag_name" less one leading "v"
  std::string AssetName;  // the download for this system
  std::string URL;
  int64_t Size = 0;  // listed size; 0 or less: not listed
  std::string SumsURL;
  std::string SigURL;
  std::string Current;  // the app version that asked
};

// The download for a system and architecture (Go's names): "quorvalith-desktop-windows-
// amd64.exe", "quorvalith-desktop-darwin-universal.zip", "QuorValith-x86_64.AppImage";
// empty for any other pair.
std::string DesktopAssetName(std::string_view os, std::string_view arch);
// Exactly those three names.
bool isDesktopAsset(std::string_view name);

// Receives the verified download in pieces.
using ByteWriter = std::function<Status(std::string_view)>;
// (bytes so far, expected total)
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// The release feed: its address (empty: the default), the client settings (none: a
// 900-second limit per request) and the trusted keys (empty: the built-in ones). Every
// request sends the User-Agent "quorvalith-desktop" and follows at most 4 redirects, each
// to an address that passes checkURL against the feed's.
struct Feed {
  std::string URL;
  std::optional<helpers::HttpOptions> Client;
  std::vector<std::string> Keys;

  std::string url() const;
  helpers::HttpClient client() const;
  std::vector<std::string> keys() const;

  // The newest release for os and arch that is newer than current, no draft, no
  // pre-release, not withdrawn, and lists the download, "checksums.txt" and
  // "checksums.txt.sig"; none (without asking the network when the system has no
  // download, and when the feed answers 404). The chosen release must pass checkRelease.
  Result<std::optional<DesktopRelease>> Latest(const Context& ctx, std::string_view current,
                                               std::string_view os, std::string_view arch) const;

  // Downloads rel into a temporary file and hands it to out only after the signature over
  // "checksums.txt", its line for the release and the file's SHA-256 all pass; progress
  // (when set) hears of the transfer at most every 100 ms and once at its end.
  Status DownloadVerified(const Context& ctx, const DesktopRelease& rel, const ByteWriter& out,
                          const ProgressFn& progress) const;
};

// address must carry no credentials, lie on the feed's host (with port, letter case
// ignored) and be https, or http on a loopback host.
Status checkURL(std::string_view address, std::string_view feed);

// A desktop download, every address on the feed's host, a version newer than Current and
// not withdrawn, and a listed size of at most 300 MiB.
Status checkRelease(const DesktopRelease* rel, std::string_view feed);

// Counts what passes and reports it at most every kProgressInterval (the first write
// always), and once more at flush.
struct progressWriter {
  int64_t done = 0;
  int64_t total = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  ProgressFn report;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

  void Write(std::string_view p);
  void flush();
};

// Streams rel's download into dest with the size rules, reporting progress; the SHA-256
// of what arrived in lower-case hex.
Result<std::string> downloadTo(const Context& ctx, const helpers::HttpClient& client,
                               const DesktopRelease& rel, const ByteWriter& dest,
                               const ProgressFn& progress);

// What the page shows after a check: "off", "error", "up-to-date" or "available".
struct UpdateInfo {
  std::string State;
  std::string Version;
  bool CanInstall = false;
  std::string Message;
};
// {"state", "version", "can_install", "message"}
Json ToJson(const UpdateInfo& u);

// The result of a check: an error, no pending version (up to date), or a version.
UpdateInfo UpdateCheckInfo(std::string_view version, const std::optional<Error>& err,
                           bool canInstall);

// A failure of the network or the HTTP exchange itself: a connection, a time limit, a
// reply that broke off, or too many redirects.
bool isNetworkError(const Error& e);
// The sentence for a failed check and for a failed install.
std::string UpdateErrorText(const Error& e);
std::string InstallErrorText(const Error& e);

// Whether a file can be made and removed in target's folder.
bool CanSelfUpdate(const std::string& target);

}  // namespace qv::desktop
