#pragma once

// How the program tells the user and the people they chose about findings: the alerts log
// "alerts.log" in the home folder, a desktop notice, and an optional webhook message.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "findings/findings.h"
#include "helpers/http.h"
#include "platform/platform.h"

namespace qv::notify {

inline constexpr std::string_view kLogName = "alerts.log";
// The alerts log rotates at 5 MiB, before a batch is appended.
inline constexpr int64_t kLogLimit = 5LL * 1024 * 1024;
// Lines of the alerts log longer than this end the reading.
inline constexpr size_t kMaxLine = 4 * 1024 * 1024;
// The webhook exchange as a whole: connection, redirects and reply.
inline constexpr std::chrono::milliseconds kWebhookLimit{15000};

// One line of the alerts log: when, in what context, why, and the finding itself.
struct Alert {
  std::string TS{};  // local "2026-12-05T14:03:09"
  std::string Context{};
  std::string Why{};
  std::string Response{};
  findings::Finding Finding{};

  std::string Key() const { return Finding.Key(); }
};

// "ts", "context", "why", "response" (left out when empty), then the finding's own keys.
Json ToJson(const Alert& a);
// One line of the log; nothing when it is no alert (broken JSON, a value of the wrong kind,
// or no finding key at all). An empty "why" is filled from the finding.
std::optional<Alert> ParseAlert(std::string_view line);

// The alerts in the log at path, the last n when n > 0. A missing log is no error; a line
// longer than kMaxLine ends the reading with the alerts read so far and an error.
std::pair<std::vector<Alert>, Status> ReadAlerts(const std::string& path, int n);

// Title and body of the notice and webhook message about a batch of at least one finding.
std::pair<std::string, std::string> BuildAlert(const std::vector<findings::Finding>& batch);

// The response's explanation when the finding has an action, else why it is a threat.
std::string reason(const findings::Finding& f);

// Accepts https addresses, and plain http only to localhost or a loopback address.
Status CheckURL(std::string_view address);

// The platform's notification facility: one notice with a title, a text and a warning icon.
// "unavailable" when there is no display or no notification service; it never hangs.
using NoticeFn = std::function<Status(const std::string& title, const std::string& text)>;
// The desktop's notification service through libnotify.
Status SystemNotice(const std::string& title, const std::string& text);

// The alert sink. Settings are read at each call through Cfg, which the caller owns.
struct Notifier {
  platform::Info P{};
  const config::Config* Cfg = nullptr;
  std::string LogPath{};
  // Where webhook failures go; unset, they are written to standard error.
  std::function<void(const std::string&)> Logf{};

  // Replaceable for tests: the notification facility, the webhook time limit and transport.
  NoticeFn Notice = SystemNotice;
  std::chrono::milliseconds WebhookLimit = kWebhookLimit;
  std::shared_ptr<helpers::Transport> WebhookTransport{};

  const std::string& AlertsPath() const { return LogPath; }

  void Alert(const std::vector<findings::Finding>& batch, std::string_view context) const;
  // The guard sets suppressDesktop when a connected desktop app shows the batch itself.
  void AlertSuppressed(const std::vector<findings::Finding>& batch, std::string_view context,
                       bool suppressDesktop) const;
  // The notice alone: only with notify_desktop on and a batch at or above
  // notify_min_severity.
  void DesktopAlert(const std::vector<findings::Finding>& batch) const;
  // One desktop notice; failures are not reported.
  void Desktop(const std::string& title, const std::string& body) const;
  Status Webhook(const std::string& title, const std::string& body,
                 const std::vector<findings::Finding>& batch, std::string_view context) const;

  // Appends one line per finding to the log; failures lose the lines silently.
  void log(const std::vector<findings::Finding>& batch, std::string_view context) const;
};

// A notifier whose log lies in folder (created with mode 0700; failure ignored).
Notifier New(platform::Info p, const config::Config* cfg, const std::string& folder);

namespace internal {

// The highest severity of a batch of at least one finding.
findings::Severity highest(const std::vector<findings::Finding>& batch);

// The local time as the alerts log writes it.
std::string alertTime(std::chrono::system_clock::time_point t);

// The host part of an address with its port, as error messages name it; empty when the
// address has none.
std::string hostLabel(std::string_view address);

// The head, a fence, the text and a fence, counted in characters; over the limit the text
// is cut and a notice says where the whole alert is.
std::string shortBlock(std::string_view head, std::string_view text, size_t limit);

// The webhook message with its keys in alphabetical order, secrets in texts masked.
Json webhookPayload(const std::string& title, const std::string& body,
                    const std::vector<findings::Finding>& batch, std::string_view context,
                    const std::string& host, const std::string& platform);

// "404 Not Found"; the bare code for a status without a standard phrase.
std::string statusLine(long code);

}  // namespace internal

}  // namespace qv::notify
