/*
 * Turns the contract's macro lists into constant tables and uses them to judge what the page sends
 * and to build the scripts it is sent. A posted message is parsed into a method call, a window
 * operation or an event, and names outside the lists are refused. A parsed call carries only a
 * number and a JSON list; the types of the arguments are checked later, when DesktopService::Call
 * looks the number up. The tables are fixed at build time, so lookups share no changing state.
 */
#include "desktop/bridge.h"

#include <algorithm>
#include <array>

#include "ui/text.h"

namespace qv::desktop {

namespace {

#define QV_METHOD_INFO(name, types, results, limit, deleteLimit) \
  MethodInfo{#name, MethodNumber(#name), types, results, limit, deleteLimit},
// Expanded from the same list as the bindings that DesktopService::Call searches, so both tables
// hold the same numbers in the same order.
constexpr std::array kMethods{QV_BRIDGE_METHODS(QV_METHOD_INFO)};
#undef QV_METHOD_INFO

#define QV_NAME(s) std::string_view(s),
constexpr std::array kWindowOperations{QV_BRIDGE_WINDOW_OPERATIONS(QV_NAME)};
constexpr std::array kEventsToApp{QV_BRIDGE_EVENTS_TO_APP(QV_NAME)};
constexpr std::array kFlagKeys{QV_BRIDGE_FLAG_KEYS(QV_NAME)};
#undef QV_NAME
// The page is handed exactly one flag, the app's version.
static_assert(kFlagKeys.size() == 1 && kFlagKeys[0] == "version");

// Two names with one number would make the page call the wrong method.
constexpr bool distinctNumbers() {
  // Each pair is compared once, since j starts after i. The check runs in the compiler, so a
  // collision between two hashed names stops the build.
  for (size_t i = 0; i < kMethods.size(); i++) {
    for (size_t j = i + 1; j < kMethods.size(); j++) {
      if (kMethods[i].Number == kMethods[j].Number) return false;
    }
  }
  return true;
}
static_assert(distinctNumbers());

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  // An exact comparison of bytes: a name in another letter case does not match.
  return std::find(names.begin(), names.end(), s) != names.end();
}

const MethodInfo& method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.Name == name) return m;
  }
  // Only the service's own names are asked for; the table is fixed at build time.
  std::abort();
}

}  // namespace

// The span looks into a constant of static storage, so it and pointers to its elements stay valid
// for the whole run.
std::span<const MethodInfo> BridgeMethods() { return kMethods; }

const MethodInfo* FindMethod(uint32_t number) {
  for (const auto& m : kMethods) {
    if (m.Number == number) return &m;
  }
  // Numbers come from outside the program, so an unknown one is an ordinary answer here, whereas
  // method() aborts on an unknown name.
  return nullptr;
}

std::chrono::seconds MethodLimit(std::string_view name) {
  // An entry without a limit holds -1 and would give a negative duration, hence the precondition
  // on the name.
  return std::chrono::seconds(method(name).LimitSeconds);
}

std::chrono::seconds DecideLimit(std::string_view answer) {
  const MethodInfo& m = method("Decide");
  return std::chrono::seconds(answer == "delete" ? m.DeleteLimitSeconds : m.LimitSeconds);
}

bool FromAppPage(std::string_view uri) { return uri.starts_with(kAppOrigin); }

Result<std::variant<CallMessage, WindowMessage>> ParseCallMessage(const Json& message) {
  if (!message.is_object()) return Fail("bridge: a message must be an object");
  // The window key is looked at first, so a message that holds both "window" and "method" is a
  // window operation.
  if (auto w = message.find("window"); w != message.end()) {
    if (!w->is_string() || !oneOf(kWindowOperations, w->get_ref<const std::string&>())) {
      return Fail(fmt::format("bridge: unknown window operation {}", DumpJson(*w)));
    }
    return WindowMessage{w->get<std::string>()};
  }
  auto m = message.find("method");
  // The range is tested on the 64-bit value before the cast below; 4294967296 would otherwise be
  // cut to 0. Negative and fractional numbers fail the type test.
  if (m == message.end() || !m->is_number_unsigned() || m->get<uint64_t>() > UINT32_MAX) {
    return Fail("bridge: a call needs a method number");
  }
  CallMessage c{static_cast<uint32_t>(m->get<uint64_t>())};
  // Missing or null arguments leave the empty list that CallMessage starts with, so a method
  // without parameters can be called by number alone.
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_array()) return Fail("bridge: a call's arguments must be a list");
    c.Args = *a;
  }
  return c;
}

Result<EventMessage> ParseEventMessage(const Json& message) {
  if (!message.is_object()) return Fail("bridge: an event must be an object");
  auto e = message.find("event");
  if (e == message.end() || !e->is_string() ||
      !oneOf(kEventsToApp, e->get_ref<const std::string&>())) {
    return Fail("bridge: unknown event");
  }
  // Data starts as null and stays so when the event brings none.
  EventMessage out{e->get<std::string>(), nullptr};
  if (auto d = message.find("data"); d != message.end()) out.Data = *d;
  return out;
}

std::string EventScript(std::string_view name, const Json& data) {
  // Name and data are both written as escaped JSON literals, so text such as "</script>" stays
  // inside its string.
  const JsonStyle safe{.escapeHtml = true};
  return fmt::format("window.{}({}, {});", kEventFunction, DumpJson(Json(std::string(name)), safe),
                     DumpJson(data, safe));
}

std::string PageGlobalsScript(std::string_view version, std::string_view os) {
  const JsonStyle safe{.escapeHtml = true};
  Json flags = Json::object();
  flags[std::string(kFlagKeys[0])] = std::string(version);
  // defineProperty without further options makes both globals read-only and fixed, and freeze does
  // the same for the fields of the flags object. The doubled braces are fmt's spelling of single
  // ones.
  return fmt::format(
      "Object.defineProperty(window, {}, {{value: Object.freeze({})}});\n"
      "Object.defineProperty(window, {}, {{value: {}}});\n",
      DumpJson(Json(QV_BRIDGE_FLAGS_GLOBAL), safe), DumpJson(flags, safe),
      DumpJson(Json(QV_BRIDGE_OS_GLOBAL), safe), DumpJson(Json(std::string(os)), safe));
}

std::string PageLine(const Json& data) {
  std::string text = data.is_string() ? data.get<std::string>() : DumpJson(data);
  // Line breaks become spaces before the cleaning, so the words on either side of one stay apart.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::string line = ui::Clean(text);
  if (line.size() > 300) {
    // Cut on a character boundary.
    size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
    // The byte at cut is the first one dropped; if it continues a character, cut moves back to
    // that character's start. With a space and then two-byte letters, byte 300 is the second half
    // of a letter, so 299 bytes remain.
    line.resize(cut);
  }
  return line;
}

}  // namespace qv::desktop
