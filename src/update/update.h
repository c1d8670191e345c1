#pragma once

// Keeps the threat data fresh: downloads the indicator file and the malicious-package list
// from the vendor's server or a mirror, accepts a copy only when its signature verifies and
// it parses, and stores it with its signature atomically. The self-update channel
// (updater.h) downloads through the same get.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "helpers/http.h"
#include "iocs/iocs.h"

namespace qv::update {

inline constexpr std::string_view kDownloadBase = "https://downloads.quorvalith.com";
inline constexpr std::string_view kDefaultIOCsURL = "https://downloads.quorvalith.com/iocs.json";
inline constexpr std::string_view kDefaultMalpkgsURL =
    "https://downloads.quorvalith.com/malpkgs.json.gz";

inline constexpr int64_t kMaxIOCs = 2 * 1024 * 1024;
inline constexpr int64_t kMaxMalpkgs = 32 * 1024 * 1024;
inline constexpr int64_t kMaxSignature = 1024;

// The whole exchange of one threat-data download, body included.
inline constexpr std::chrono::seconds kFetchTimeout{20};

// The time of the last indicator download attempt, in the home folder.
inline constexpr std::string_view kLastCheckFile = "ioc-last-check";

// What a network outage reads as; the cause is dropped.
inline constexpr std::string_view kCheckConnection =
    "Please check your internet connection and try again.";

// GET with the program's user agent and, when not empty, the Accept value. The reply body
// goes to sink when one is given (at most maxBody bytes either way). A final status other
// than 200 is a StatusError holding the address and the status; a failed exchange is the
// client's error as it is.
Result<helpers::HttpResponse> get(const helpers::HttpClient& client, const std::string& url,
                                  std::string_view accept, int64_t maxBody,
                                  helpers::BodySink sink = {});

// The body of url, at most limit bytes, through a fresh client with a 20-second limit.
// An HTTP status, a body that broke off, a refused redirect or a certificate or TLS failure
// (no outage, so not reported as one): "download failed: <cause>"; a larger body:
// "download failed: <url> is larger than <limit> bytes"; any other failure is
// kCheckConnection.
Result<std::string> fetch(const std::string& url, int64_t limit);

// The signature's address: ".sig" appended to the path, query and fragment kept.
Result<std::string> sigURL(const std::string& url);

struct FetchedIOCs {
  std::string data;
  std::string signature;
  iocs::IOCsPtr set;
};

// Downloads the indicator file (empty url: the default) and its signature, verifies the
// signature with the built-in keys and parses it. Nothing is written.
Result<FetchedIOCs> FetchIOCs(std::string url);

// Writes "iocs.json.sig", then "iocs.json" into dir, each atomically with mode.
Status SaveIOCs(const std::string& dir, std::string_view data, std::string_view signature,
                mode_t mode);

// The outcome of an update, always a message for the user.
struct Outcome {
  bool changed = false;
  std::string message;
};

// Fetches the indicators from "ioc_update_url" (or the default), stamps "ioc-last-check"
// whatever happens, and stores a download newer than inUse in home (mode 0600).
Outcome UpdateIOCs(const std::string& home, std::string_view inUse, const config::Config* settings);

// Writes "malpkgs.json.gz.sig", then "malpkgs.json.gz" into dir, each atomically.
Status SaveMalpkgs(const std::string& dir, std::string_view data, std::string_view signature,
                   mode_t mode);

// The list's address: beside the indicator file of a configured mirror, else the default.
std::string MalpkgsURL(const config::Config* settings);

// Fetches, verifies and parses the malicious-package list and stores it in home when no
// version is in use or it is newer than inUse.
Outcome UpdateMalpkgs(const std::string& home, std::string_view inUse,
                      const config::Config* settings);

}  // namespace qv::update
