#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localapi/errors.h"
#include "localapi/eventstream.h"
#include "localapi/records.h"

namespace qv::localapi {

// Reply bodies are read only this far: into a result, thrown away, and of an error reply.
inline constexpr size_t kMaxResultBody = 16 << 20;
inline constexpr size_t kMaxDiscardBody = 1 << 20;
inline constexpr size_t kMaxErrorBody = 65536;

// Time limits of the route methods: reads and quick changes, and the changes the guard
// first confirms with the user in a dialog of its own.
inline constexpr std::chrono::seconds kQuickLimit{10};
inline constexpr std::chrono::seconds kConfirmLimit{75};

// The limit of an answer to a question: "delete" is carried out at once, any other answer
// waits for the guard's confirmation dialog.
std::chrono::seconds DecideLimit(std::string_view answer);

// The route paths that carry arguments, escaped as the guard reads them: the decision id
// as one path segment, the preview's keys query-escaped in sorted order (path, source).
std::string DecidePath(std::string_view id);
std::string SeenDecisionPath(std::string_view id);
std::string FilePreviewPath(std::string_view source, std::string_view path);

// Client is the caller's side of the local API. Each request opens its own connection with
// Dial, which passes the owner checks before anything is written; the event stream too.
// Every method takes a context first; its own time limit applies on top of the context's
// deadline, the earlier end winning, and a stop request ends the call at once. Methods
// may be called from many threads at once.
class Client {
 public:
  explicit Client(std::string home);

  // One request. A limit of zero or below adds no time limit. With request the body is
  // its JSON; with result the reply's JSON is read into it. A status above 299 gives the
  // error the reply stands for (decodeError).
  qv::Status send(const Context& ctx, std::chrono::milliseconds limit, const std::string& method,
                  const std::string& path, const Json* request, Json* result);
  qv::Status send(std::chrono::milliseconds limit, const std::string& method,
                  const std::string& path, const Json* request, Json* result) {
    return send(Context{}, limit, method, path, request, result);
  }

  // The guard's status as it sent it: a JSON object whose keys pass through unchanged
  // (the known ones are checked for their kinds).
  Result<Json> Status(const Context& ctx);
  // Whether a full pass started.
  Result<bool> Scan(const Context& ctx);
  Result<std::vector<Alert>> Alerts(const Context& ctx, int n);
  Result<std::vector<HistoryEntry>> History(const Context& ctx);
  Result<std::vector<Decision>> OpenDecisions(const Context& ctx);
  qv::Status Restore(const Context& ctx, const std::string& path);
  qv::Status Allow(const Context& ctx, const std::string& path);
  // The number of quarantined copies removed.
  Result<int> Remove(const Context& ctx, const std::string& path);
  Result<localapi::FilePreview> FilePreview(const Context& ctx, const std::string& source,
                                            const std::string& path);
  Result<localapi::Activity> Activity(const Context& ctx);
  // When protection resumes.
  Result<std::chrono::sys_seconds> Pause(const Context& ctx, int minutes);
  qv::Status Resume(const Context& ctx);
  Result<localapi::Settings> Settings(const Context& ctx);
  Result<localapi::Settings> PatchSettings(const Context& ctx, const SettingsPatch& patch);
  qv::Status Decide(const Context& ctx, const std::string& id, const std::string& answer);
  qv::Status SeenDecision(const Context& ctx, const std::string& id);
  qv::Status AckAlerts(const Context& ctx, const std::string& batch);
  qv::Status Uninstall(const Context& ctx);
  // Marks alerts reviewed in the guard; the number it marked.
  Result<int> MarkReviewed(const Context& ctx, const std::vector<std::string>& keys, bool all);
  Result<int> MarkReviewed(const std::vector<std::string>& keys, bool all) {
    return MarkReviewed(Context{}, keys, all);
  }

  // Opens the event stream. On success a reader thread fills the returned queue with the
  // events of the stream's "data:" lines and closes it when the stream ends: at its end, a
  // read error, a line over 1 MiB, ctx ending, or no line at all for the idle limit (every
  // line, comments and blank ones included, starts the limit again; so does nothing while
  // the consumer leaves the queue full). Dropping the queue ends the stream too. On error
  // there is no queue and no thread.
  Result<std::shared_ptr<EventQueue>> Events(const Context& ctx,
                                             std::chrono::milliseconds idle = kEventIdleLimit);

  // The guard's version from the latest reply that carried one.
  std::string Version() const;

 private:
  void noteVersion(std::string_view header);
  template <typename T, typename F>
  Result<T> get(const Context& ctx, const std::string& path, F read);

  std::string home_;
  std::string base_;
  mutable std::mutex mu_;
  std::string version_;
};

inline Client NewClient(std::string home) { return Client(std::move(home)); }

// The error an error reply stands for: the sentinel of its code, or "guard error (<status>):
// <code>" for an unknown code; without a code, not found for 404 and "guard error
// (<status>)" otherwise.
Error decodeError(int status, std::string_view body);

}  // namespace qv::localapi
