#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "desktop/bridge_contract.inc"

namespace qv::desktop {

// The app's side of the contract with its page (bridge.json, read when the build is
// configured): the method table in the binding order, the names the page uses, the shapes
// of its messages, and the checks that keep the bridge to the app's own page.

// 32-bit FNV-1a over the bytes of s.
constexpr uint32_t FNV1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The number the page calls a method by: FNV-1a of "<module>.<service>.<method>".
constexpr uint32_t MethodNumber(std::string_view method) {
  constexpr std::string_view prefix = QV_BRIDGE_MODULE "." QV_BRIDGE_SERVICE ".";
  uint32_t h = FNV1a32(prefix);
  for (char c : method) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

struct MethodInfo {
  std::string_view Name;
  uint32_t Number = 0;
  std::string_view ArgTypes;  // "number", "text", "text[]", "boolean", joined by commas
  int Results = 0;            // 0, 1, or 2 (a value and an error text)
  int LimitSeconds = -1;      // the guard request's limit; -1 for none
  int DeleteLimitSeconds = -1;
};

// Every bound method in the binding table's order.
std::span<const MethodInfo> BridgeMethods();
// The method with that number; null for an unknown one.
const MethodInfo* FindMethod(uint32_t number);
// A method's limit; only for methods that have one.
std::chrono::seconds MethodLimit(std::string_view name);
// Decide's limit for an answer: its own for "delete", the confirmation limit for others.
std::chrono::seconds DecideLimit(std::string_view answer);

inline constexpr std::string_view kCallHandler = QV_BRIDGE_CALL_HANDLER;
inline constexpr std::string_view kEventHandler = QV_BRIDGE_EVENT_HANDLER;
inline constexpr std::string_view kEventFunction = QV_BRIDGE_EVENT_FUNCTION;

// The page's origin: the app's own secure scheme. Nothing else may call or be navigated to.
inline constexpr std::string_view kAppScheme = "qv";
inline constexpr std::string_view kAppOrigin = "qv://app/";
// Whether uri is a page of the app (the bridge answers only those).
bool FromAppPage(std::string_view uri);

// What the page posts to the call handler: a method call or a window operation.
struct CallMessage {
  uint32_t Method = 0;
  Json Args = Json::array();
};
struct WindowMessage {
  std::string Operation;  // one of the contract's window operations
};
Result<std::variant<CallMessage, WindowMessage>> ParseCallMessage(const Json& message);

// What the page posts to the event handler.
struct EventMessage {
  std::string Name;  // one of the contract's events to the app
  Json Data;
};
Result<EventMessage> ParseEventMessage(const Json& message);

// The script that hands an event to the page: window.<event function>(name, data), both
// as JSON literals with <, >, & and the line separators escaped.
std::string EventScript(std::string_view name, const Json& data);

// The script run before the page's own: the flags ("version") and the system's name.
std::string PageGlobalsScript(std::string_view version, std::string_view os);

// One line of a page's report for the log: control characters out, at most 300 bytes.
std::string PageLine(const Json& data);

}  // namespace qv::desktop
