#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localapi/client.h"
#include "localapi/eventstream.h"
#include "localapi/records.h"

namespace qv::desktop {

using EventQueuePtr = std::shared_ptr<localapi::EventQueue>;

// API is what the connection controller uses of the guard's local API. Every operation
// takes a context first; the guard's client implements it (ClientAPI), tests use fakes.
class API {
 public:
  virtual ~API() = default;
  virtual qv::Status AckAlerts(const Context& ctx, const std::string& batch) = 0;
  // The event stream: a queue its reader closes when the stream ends; ending ctx ends it.
  virtual Result<EventQueuePtr> Events(const Context& ctx) = 0;
  virtual Result<std::vector<localapi::Decision>> OpenDecisions(const Context& ctx) = 0;
  virtual qv::Status SeenDecision(const Context& ctx, const std::string& id) = 0;
  // The guard's status object with its own keys.
  virtual Result<Json> Status(const Context& ctx) = 0;
};

// The API over the app's local API client; idle is the event stream's idle limit.
class ClientAPI final : public API {
 public:
  explicit ClientAPI(localapi::Client& c,
                     std::chrono::milliseconds idle = localapi::kEventIdleLimit)
      : c_(c), idle_(idle) {}

  qv::Status AckAlerts(const Context& ctx, const std::string& batch) override {
    return c_.AckAlerts(ctx, batch);
  }
  Result<EventQueuePtr> Events(const Context& ctx) override { return c_.Events(ctx, idle_); }
  Result<std::vector<localapi::Decision>> OpenDecisions(const Context& ctx) override {
    return c_.OpenDecisions(ctx);
  }
  qv::Status SeenDecision(const Context& ctx, const std::string& id) override {
    return c_.SeenDecision(ctx, id);
  }
  Result<Json> Status(const Context& ctx) override { return c_.Status(ctx); }

 private:
  localapi::Client& c_;
  std::chrono::milliseconds idle_;
};

}  // namespace qv::desktop
