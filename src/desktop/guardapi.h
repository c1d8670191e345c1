/*
 * Puts an abstract interface between the app's code and the guard's local API, so callers can be
 * tested without a running guard. The client-backed implementation adds no logic: each call passes
 * its arguments on and hands back the client's result or error unchanged. Checks on arguments and
 * the meaning of replies therefore belong to the client or the caller, and a new operation needs
 * both a pure virtual method and its forwarding override.
 */
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localapi/client.h"
#include "localapi/records.h"

namespace qv::desktop {

// GuardAPI is what the page's methods and the tray use of the guard's local API, one
// operation per route; the guard's client implements it (ClientGuardAPI), tests use fakes.
// Every operation takes a context first, whose end also ends the request.
class GuardAPI {
 public:
  // Lets an implementation be destroyed through a pointer to the interface.
  virtual ~GuardAPI() = default;
  virtual Result<localapi::Activity> Activity(const Context& ctx) = 0;
  virtual Result<std::vector<localapi::Alert>> Alerts(const Context& ctx, int n) = 0;
  virtual qv::Status Allow(const Context& ctx, const std::string& path) = 0;
  // The answer is plain text that this layer passes on without checking it against a set of
  // choices.
  virtual qv::Status Decide(const Context& ctx, const std::string& id,
                            const std::string& answer) = 0;
  virtual Result<localapi::FilePreview> FilePreview(const Context& ctx, const std::string& source,
                                                    const std::string& path) = 0;
  virtual Result<std::vector<localapi::HistoryEntry>> History(const Context& ctx) = 0;
  // Both keys and all are handed on as given; nothing here decides which one counts when both are
  // set.
  virtual Result<int> MarkReviewed(const Context& ctx, const std::vector<std::string>& keys,
                                   bool all) = 0;
  // The result is a point in system clock time in whole seconds, not a length of time, and minutes
  // is not range-checked here.
  virtual Result<std::chrono::sys_seconds> Pause(const Context& ctx, int minutes) = 0;
  virtual Result<int> Remove(const Context& ctx, const std::string& path) = 0;
  virtual qv::Status Restore(const Context& ctx, const std::string& path) = 0;
  virtual qv::Status Resume(const Context& ctx) = 0;
  // Check the Result before its value: a successful call may hold false, which is an answer and
  // not a failure.
  virtual Result<bool> Scan(const Context& ctx) = 0;
  virtual Result<localapi::Settings> Settings(const Context& ctx) = 0;
  virtual Result<localapi::Settings> PatchSettings(const Context& ctx,
                                                   const localapi::SettingsPatch& patch) = 0;
  virtual qv::Status Uninstall(const Context& ctx) = 0;
};

// GuardAPI over the app's local API client.
class ClientGuardAPI final : public GuardAPI {
 public:
  // Keeps only a reference, so the client must outlive this object.
  explicit ClientGuardAPI(localapi::Client& c) : c_(c) {}

  Result<localapi::Activity> Activity(const Context& ctx) override { return c_.Activity(ctx); }
  Result<std::vector<localapi::Alert>> Alerts(const Context& ctx, int n) override {
    return c_.Alerts(ctx, n);
  }
  qv::Status Allow(const Context& ctx, const std::string& path) override {
    return c_.Allow(ctx, path);
  }
  qv::Status Decide(const Context& ctx, const std::string& id, const std::string& answer) override {
    return c_.Decide(ctx, id, answer);
  }
  Result<localapi::FilePreview> FilePreview(const Context& ctx, const std::string& source,
                                            const std::string& path) override {
    return c_.FilePreview(ctx, source, path);
  }
  Result<std::vector<localapi::HistoryEntry>> History(const Context& ctx) override {
    return c_.History(ctx);
  }
  Result<int> MarkReviewed(const Context& ctx, const std::vector<std::string>& keys,
                           bool all) override {
    return c_.MarkReviewed(ctx, keys, all);
  }
  Result<std::chrono::sys_seconds> Pause(const Context& ctx, int minutes) override {
    return c_.Pause(ctx, minutes);
  }
  Result<int> Remove(const Context& ctx, const std::string& path) override {
    return c_.Remove(ctx, path);
  }
  qv::Status Restore(const Context& ctx, const std::string& path) override {
    return c_.Restore(ctx, path);
  }
  qv::Status Resume(const Context& ctx) override { return c_.Resume(ctx); }
  Result<bool> Scan(const Context& ctx) override { return c_.Scan(ctx); }
  Result<localapi::Settings> Settings(const Context& ctx) override { return c_.Settings(ctx); }
  Result<localapi::Settings> PatchSettings(const Context& ctx,
                                           const localapi::SettingsPatch& patch) override {
    return c_.PatchSettings(ctx, patch);
  }
  qv::Status Uninstall(const Context& ctx) override { return c_.Uninstall(ctx); }

 private:
  localapi::Client& c_;
};

}  // namespace qv::desktop
