// The page's calls by number, bound to the service's methods through the table read from
// bridge.json: arguments are checked against the contract's types when the app is built and
// against the call's JSON when it arrives, results become the JSON the page reads.

#include <fmt/format.h>

#include <array>
#include <climits>
#include <tuple>
#include <type_traits>

#include "desktop/bridge.h"
#include "desktop/service.h"

namespace qv::desktop {

namespace la = localapi;

namespace {

// The contract's name of an argument's type.
template <typename T>
constexpr std::string_view argType() {
  // These strings are the contract's own spelling, so argsMatch can compare them with the pieces
  // of a method's type list character for character.
  if constexpr (std::is_same_v<T, int>) {
    return "number";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "text[]";
  } else {
    // The condition depends on T, so it is tested only when an unlisted type reaches this branch;
    // a method taking a double, for instance, stops the build here.
    static_assert(sizeof(T) == 0, "no contract type for this argument");
  }
}

// Whether the comma-joined contract types name exactly the argument types A.
template <typename... A>
constexpr bool argsMatch(std::string_view types) {
  // decay_t turns const std::string& into std::string, so a parameter taken by reference matches
  // the same contract type as one taken by value.
  constexpr std::array<std::string_view, sizeof...(A)> want{argType<std::decay_t<A>>()...};
  if (want.empty()) return types.empty();
  size_t pos = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const size_t end = types.find(',', pos);
    const bool lastOne = end == std::string_view::npos;
    if (types.substr(pos, lastOne ? std::string_view::npos : end - pos) != want[i]) return false;
    // For std::string and int against "text,number", i = 0 reads "text" with a comma left and i =
    // 1 reads "number" as the last piece. "text" alone fails at i = 0, because a second type is
    // still wanted, and "text,number,text" fails at i = 1, because a comma remains.
    if (lastOne != (i + 1 == want.size())) return false;
    pos = end + 1;
  }
  return true;
}

template <typename T>
struct isPair : std::false_type {};
// Only a pair whose second half is a std::string counts as two results; a std::pair<int, int>
// would count as one.
template <typename T>
struct isPair<std::pair<T, std::string>> : std::true_type {};

template <typename R>
constexpr int resultCount() {
  if constexpr (std::is_void_v<R>) {
    return 0;
  } else if constexpr (isPair<R>::value) {
    return 2;
  } else {
    return 1;
  }
}

// The type_identity parameter carries no data: it picks the overload by the wanted type, which a
// return type alone cannot do.
Result<int> readArg(const Json& j, std::type_identity<int>) {
  if (j.is_number_integer()) {
    // The value is compared as a 64-bit integer before it is narrowed, so 4294967297 is refused
    // instead of arriving as 1.
    if (j.is_number_unsigned() ? j.get<uint64_t>() <= INT_MAX
                               : j.get<int64_t>() >= INT_MIN && j.get<int64_t>() <= INT_MAX) {
      return j.get<int>();
    }
  } else if (j.is_number_float()) {
    // Page numbers are doubles; a whole one in range is taken.
    const double d = j.get<double>();
    // The range test has to come before the cast, because casting a double outside int's range is
    // undefined; NaN fails it too. 3.0 survives the round trip through int and is taken, while 3.5
    // comes back as 3.0 and is refused.
    if (d >= INT_MIN && d <= INT_MAX && d == static_cast<double>(static_cast<int>(d))) {
      return static_cast<int>(d);
    }
  }
  return Fail(fmt::format("a whole number was expected, not {}", DumpJson(j)));
}

Result<bool> readArg(const Json& j, std::type_identity<bool>) {
  if (!j.is_boolean()) return Fail(fmt::format("true or false was expected, not {}", DumpJson(j)));
  return j.get<bool>();
}

Result<std::string> readArg(const Json& j, std::type_identity<std::string>) {
  if (!j.is_string()) return Fail(fmt::format("a text was expected, not {}", DumpJson(j)));
  return j.get<std::string>();
}

Result<std::vector<std::string>> readArg(const Json& j,
                                         std::type_identity<std::vector<std::string>>) {
  std::vector<std::string> out;
  if (j.is_null()) return out;  // no list is an empty list
  if (!j.is_array()) return Fail(fmt::format("a list of texts was expected, not {}", DumpJson(j)));
  for (const auto& v : j) {
    // One entry of another type refuses the whole list, so the method is not handed a shortened
    // one.
    if (!v.is_string())
      return Fail(fmt::format("a list of texts was expected, not {}", DumpJson(j)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json toJson(const std::string& s) { return s; }
Json toJson(bool b) { return b; }
Json toJson(const desktop::State& s) { return ToJson(s); }
Json toJson(const desktop::AppLocation& l) { return ToJson(l); }
Json toJson(const TurnOnResult& r) { return ToJson(r); }
Json toJson(const UpdateInfo& u) { return ToJson(u); }
// Takes part only for types localapi's ToJson accepts, so a result type without a JSON form is a
// build error.
template <typename T>
Json toJson(const T& v) requires requires {
  la::ToJson(v);
}
{ return la::ToJson(v); }
// The value goes through toJson again by its own type and the error text follows it, so a failure
// the method reports this way still reaches the page as an ordinary two-element result.
template <typename T>
Json toJson(const std::pair<T, std::string>& p) {
  return Json::array({toJson(p.first), p.second});
}

using Invoker = Result<Json> (*)(DesktopService&, const Json&);

// Left without a body, so a pointer the specialization below does not match, such as one to a
// const method, fails to compile.
template <typename M>
struct method;
template <typename R, typename... A>
struct method<R (DesktopService::*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t count = sizeof...(A);
};

template <auto M, size_t... I>
Result<Json> invoke(DesktopService& s, const Json& args, std::index_sequence<I...>) {
  using info = method<decltype(M)>;
  // Default-constructed slots for the converted arguments; the method runs only after each of them
  // has been filled from the JSON.
  [[maybe_unused]] typename info::args values;
  std::optional<Error> bad;
  [[maybe_unused]] auto read = [&]<size_t N>(std::integral_constant<size_t, N>) {
    // The fold below reads from left to right, and after a failure the remaining reads return at
    // once, so the error names the first bad argument, counted from 1.
    if (bad) return;
    using T = std::tuple_element_t<N, typename info::args>;
    auto v = readArg(args[N], std::type_identity<T>{});
    if (!v) {
      bad = Wrap(fmt::format("argument {}", N + 1), v.error());
    } else {
      std::get<N>(values) = std::move(*v);
    }
  };
  (read(std::integral_constant<size_t, I>{}), ...);
  if (bad) return Fail(*bad);
  if constexpr (std::is_void_v<typename info::result>) {
    (s.*M)(std::get<I>(values)...);
    return Json(nullptr);
  } else {
    return toJson((s.*M)(std::get<I>(values)...));
  }
}

template <auto M, int Results>
Result<Json> bound(DesktopService& s, const Json& args) {
  using info = method<decltype(M)>;
  // Both sides are known at compile time, so a method whose return type drifts from the contract
  // breaks the build and not a call.
  static_assert(resultCount<typename info::result>() == Results,
                "the method's results differ from the contract's");
  // invoke indexes args by position with no check of its own, so the count must match first; extra
  // arguments are refused as well as missing ones.
  if (args.size() != info::count) {
    return Fail(fmt::format("{} argument(s) expected, got {}", info::count, args.size()));
  }
  return invoke<M>(s, args, std::make_index_sequence<info::count>{});
}

template <auto M, typename>
struct checkArgs;
// Unpacks the tuple gathered by method back into a parameter pack, the form argsMatch takes.
template <auto M, typename... A>
struct checkArgs<M, std::tuple<A...>> {
  static constexpr bool match(std::string_view types) { return argsMatch<A...>(types); }
};

struct binding {
  uint32_t number;
  std::string_view name;
  Invoker call;
};

// Expanded for each contract entry. The address of the method is taken by name, so a contract name
// the service lacks, or one it overloads, does not compile.
#define QV_BIND(name, types, results, limit, deleteLimit)                                     \
  static_assert(                                                                              \
      checkArgs<&DesktopService::name, method<decltype(&DesktopService::name)>::args>::match( \
          types),                                                                             \
      #name "'s arguments differ from the contract's");                                       \
  constexpr binding bind_##name{MethodNumber(#name), #name, &bound<&DesktopService::name, results>};
QV_BRIDGE_METHODS(QV_BIND)
#undef QV_BIND

#define QV_ENTRY(name, types, results, limit, deleteLimit) bind_##name,
constexpr std::array kBindings{QV_BRIDGE_METHODS(QV_ENTRY)};
#undef QV_ENTRY

}  // namespace

Result<Json> DesktopService::Call(uint32_t number, const Json& args) {
  for (const auto& b : kBindings) {
    if (b.number != number) continue;
    // This must precede the count check in bound: an object has a size too, so {"a": 1} would pass
    // there as one argument.
    if (!args.is_array()) return Fail(fmt::format("{}: the arguments must be a list", b.name));
    auto r = b.call(*this, args);
    if (!r) return Fail(Wrap(std::string(b.name), r.error()));
    return r;
  }
  return Fail(fmt::format("unknown method {}", number));
}

}  // namespace qv::desktop
