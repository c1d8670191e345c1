#include "config/config.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "helpers/helpers.h"

namespace qv::config {

namespace {

using List = std::vector<std::string>;
using Member = std::variant<List Config::*, bool Config::*, int64_t Config::*,
                            std::string Config::*, std::optional<bool> Config::*>;

// What an integer setting holds: any whole number, held within -max..max so that no value,
// converted to nanoseconds or bytes and added to a clock reading or a total, comes near an
// overflow. Each reader gives zero or less its own meaning (off, no limit, the floor).
struct bounds {
  int64_t max = 0;
};

constexpr int64_t kTenYearsS = 10LL * 365 * 24 * 3600;
constexpr int64_t kTenYearsDays = 10LL * 365;
constexpr int64_t kOneDayS = 24 * 3600;        // nobody answers a question later than that
constexpr int64_t kMaxMiB = int64_t{1} << 30;  // 1 PiB
constexpr int64_t kMaxReports = 1000000;

struct field {
  std::string_view key;
  Member member;
  bool Config::*nullFlag = nullptr;  // lists only
  bounds range{};                    // integers only
};

// The keys in file order.
const field kFields[] = {
    {"scan_roots", &Config::ScanRoots, &Config::ScanRootsNull},
    {"exclude", &Config::Exclude, &Config::ExcludeNull},
    {"js_all", &Config::JSAll},
    {"deep", &Config::Deep},
    {"quick_interval", &Config::QuickInterval, nullptr, {kTenYearsS}},
    {"process_watch_ms", &Config::ProcessWatchMS, nullptr, {kTenYearsS * 1000}},
    {"full_interval", &Config::FullInterval, nullptr, {kTenYearsS}},
    {"ioc_update_interval", &Config::IOCUpdateInterval, nullptr, {kTenYearsS}},
    {"realtime", &Config::Realtime},
    {"action", &Config::Action},
    {"auto_kill", &Config::AutoKill},
    {"auto_clean", &Config::AutoClean},
    {"prompt", &Config::Prompt},
    {"prompt_timeout", &Config::PromptTimeout, nullptr, {kOneDayS}},
    {"notify_desktop", &Config::NotifyDesktop},
    {"notify_sweeps", &Config::NotifySweeps},
    {"notify_min_severity", &Config::NotifyMinSeverity},
    {"webhook_url", &Config::WebhookURL},
    {"webhook_min_severity", &Config::WebhookMinSeverity},
    {"block_c2", &Config::BlockC2},
    {"ioc_update", &Config::IOCUpdate},
    {"ioc_update_url", &Config::IOCUpdateURL},
    {"report_keep", &Config::ReportKeep, nullptr, {kMaxReports}},
    {"journal", &Config::Journal},
    {"journal_min_severity", &Config::JournalMinSeverity},
    {"journal_keep_mb", &Config::JournalKeepMB, nullptr, {kMaxMiB}},
    {"journal_keep_days", &Config::JournalKeepDays, nullptr, {kTenYearsDays}},
    {"quarantine_keep_days", &Config::QuarantineKeepDays, nullptr, {kTenYearsDays}},
    {"quarantine_keep_mb", &Config::QuarantineKeepMB, nullptr, {kMaxMiB}},
    {"clone_keep_days", &Config::CloneKeepDays, nullptr, {kTenYearsDays}},
    {"clone_keep_mb", &Config::CloneKeepMB, nullptr, {kMaxMiB}},
    {"auto_update", &Config::AutoUpdate},
    {"update_channel", &Config::UpdateChannel},
    {"update_interval", &Config::UpdateInterval, nullptr, {kTenYearsS}},
    {"update_api_url", &Config::UpdateAPIURL},
    {"notify_mode", &Config::NotifyMode},
    {"managed_by", &Config::ManagedBy},
    {"app_path", &Config::AppPath},
    {"deps_online", &Config::DepsOnline},
};

// Simple case folding onto the lower-case ASCII key names: besides A-Z only the long s
// (U+017F) and the Kelvin sign (U+212A) fold to ASCII letters.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x17F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

bool keyMatches(std::string_view got, std::string_view key) {
  size_t i = 0, k = 0;
  while (i < got.size() && k < key.size()) {
    auto r = utf8::Decode(got, i);
    if (foldRune(r.r) != static_cast<char32_t>(key[k])) return false;
    i += r.size;
    ++k;
  }
  return i == got.size() && k == key.size();
}

const field* findField(std::string_view name) {
  for (const auto& f : kFields) {
    if (keyMatches(name, f.key)) return &f;
  }
  return nullptr;
}

// Stores one value; on a wrong kind the setting keeps its value.
Status store(Config& c, const field& f, const Json& v) {
  struct visitor {
    Config& c;
    const field& f;
    const Json& v;

    Status operator()(List Config::*m) const {
      if (v.is_null()) {
        (c.*m).clear();
        c.*(f.nullFlag) = true;
        return {};
      }
      if (!v.is_array()) return Fail(JsonKindError(f.key, "list of strings", v));
      List list;
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(JsonKindError(f.key, "list of strings", e));
        list.push_back(e.get<std::string>());
      }
      c.*m = std::move(list);
      c.*(f.nullFlag) = false;
      return {};
    }
    Status operator()(bool Config::*m) const {
      if (v.is_null()) return {};
      if (!v.is_boolean()) return Fail(JsonKindError(f.key, "bool", v));
      c.*m = v.get<bool>();
      return {};
    }
    Status operator()(int64_t Config::*m) const {
      if (v.is_null()) return {};
      int64_t n = 0;
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        n = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
        n = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        return Fail(JsonKindError(f.key, "integer", v));
      }
      c.*m = std::clamp(n, -f.range.max, f.range.max);
      return {};
    }
    Status operator()(std::string Config::*m) const {
      if (v.is_null()) return {};
      if (!v.is_string()) return Fail(JsonKindError(f.key, "string", v));
      c.*m = v.get<std::string>();
      return {};
    }
    Status operator()(std::optional<bool> Config::*m) const {
      if (v.is_null()) {
        (c.*m).reset();
        return {};
      }
      if (!v.is_boolean()) return Fail(JsonKindError(f.key, "bool", v));
      c.*m = v.get<bool>();
      return {};
    }
  };
  return std::visit(visitor{c, f, v}, f.member);
}

Json encodeValue(const Config& c, const field& f) {
  struct visitor {
    const Config& c;
    const field& f;
    Json operator()(List Config::*m) const {
      if ((c.*m).empty() && c.*(f.nullFlag)) return nullptr;
      Json a = Json::array();
      for (const auto& s : c.*m) a.push_back(s);
      return a;
    }
    Json operator()(bool Config::*m) const { return c.*m; }
    Json operator()(int64_t Config::*m) const { return c.*m; }
    Json operator()(std::string Config::*m) const { return c.*m; }
    Json operator()(std::optional<bool> Config::*m) const { return *(c.*m); }
  };
  return std::visit(visitor{c, f}, f.member);
}

bool isSet(const Config& c, const field& f) {
  if (auto* m = std::get_if<std::optional<bool> Config::*>(&f.member)) {
    return (c.**m).has_value();
  }
  return true;
}

// The members of a JSON object as raw texts, read without decoding them, so that a value
// the JSON grammar allows but the decoder refuses (a number beyond double range, a string
// that is not UTF-8 or holds a lone surrogate) can cost only its own key. Nothing when
// the text is not an object by that grammar or nests deeper than the JSON reader follows.
class memberSplitter {
 public:
  struct member {
    std::string_view key, value;
  };

  explicit memberSplitter(std::string_view s) : s_(s) {}

  std::optional<std::vector<member>> Split() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte-order mark, as the reader allows
    std::vector<member> out;
    space();
    if (!eat('{')) return std::nullopt;
    space();
    if (!eat('}')) {
      for (;;) {
        size_t k = i_;
        if (!string()) return std::nullopt;
        std::string_view key = s_.substr(k, i_ - k);
        space();
        if (!eat(':')) return std::nullopt;
        space();
        size_t v = i_;
        if (!value(1)) return std::nullopt;
        out.push_back({key, s_.substr(v, i_ - v)});
        space();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
        space();
      }
    }
    space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 512;

  bool more() const { return i_ < s_.size(); }
  char peek() const { return more() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void space() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool digits() {
    size_t from = i_;
    while (more() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (!more()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int n = 0; n < 4; ++n) {
          if (!more() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          ++i_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !(peek() >= '1' && peek() <= '9' && digits())) return false;
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  // A value inside `depth` open containers.
  bool value(int depth) {
    char c = peek();
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++i_;
      space();
      if (eat(close)) return true;
      for (;;) {
        if (c == '{') {
          if (!string()) return false;
          space();
          if (!eat(':')) return false;
          space();
        }
        if (!value(depth + 1)) return false;
        space();
        if (eat(close)) return true;
        if (!eat(',')) return false;
        space();
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Decode for a document the JSON reader refused as a whole: when it is an object by the
// JSON grammar, each member is read on its own and one unusable value keeps only its own
// setting unchanged. Otherwise nothing changes and the reader's error is returned.
Status decodeMembers(std::string_view text, const Error& whole, Config& c) {
  auto members = memberSplitter(text).Split();
  if (!members) return Fail(whole);
  Status first;
  for (const auto& m : *members) {
    // A key that does not decode names no setting.
    auto key = ParseJson(m.key);
    if (!key || !key->is_string()) continue;
    const field* f = findField(key->get_ref<const std::string&>());
    if (f == nullptr) continue;
    auto value = ParseJson(m.value);
    Status st =
        value ? store(c, *f, *value)
              : Fail(Wrap(fmt::format("json: unusable value of \"{}\"", f->key), value.error()));
    if (!st && first) first = st;
  }
  return first;
}

// Larger than any settings file the program writes by a wide margin.
constexpr int64_t kMaxFileSize = 4 << 20;

}  // namespace

Status Decode(std::string_view text, Config& c) {
  auto doc = ParseJson(text);
  if (!doc) return decodeMembers(text, doc.error(), c);
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return Fail(Errorf("json: cannot read {} into Config", JsonKindName(*doc)));
  Status first;
  for (const auto& [name, value] : doc->items()) {
    const field* f = findField(name);
    if (f == nullptr) continue;
    if (auto st = store(c, *f, value); !st && first) first = st;
  }
  return first;
}

std::optional<Kind> KindOf(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key != key) continue;
    struct visitor {
      Kind operator()(List Config::*) const { return Kind::List; }
      Kind operator()(bool Config::*) const { return Kind::Switch; }
      Kind operator()(int64_t Config::*) const { return Kind::Number; }
      Kind operator()(std::string Config::*) const { return Kind::Text; }
      Kind operator()(std::optional<bool> Config::*) const { return Kind::OptionalSwitch; }
    };
    return std::visit(visitor{}, f.member);
  }
  return std::nullopt;
}

std::string Encode(const Config& c) {
  Json j = Json::object();
  for (const auto& f : kFields) {
    if (isSet(c, f)) j[std::string(f.key)] = encodeValue(c, f);
  }
  return DumpJson(j, {.indent = 2, .escapeHtml = true});
}

std::pair<Config, Status> Read(const std::string& dir) {
  Config c;
  const std::string path = JoinPath(dir, kFileName);
  // Never blocks: a FIFO or a device in place of the file is no regular file.
  auto data = helpers::ReadWhole(path, kMaxFileSize);
  if (!data) {
    if (data.error().Is(ErrNotFound)) return {c, {}};
    // Some reasons ("not a regular file") do not name the file.
    if (data.error().Text().find(path) == std::string::npos) {
      return {c, Fail(Wrap("read " + path, data.error()))};
    }
    return {c, Fail(data.error())};
  }
  auto st = Decode(*data, c);
  return {c, st};
}

std::pair<std::string, Status> Config::Save(const std::string& dir) const {
  if (auto st = MkdirAll(dir, 0700); !st) return {"", st};
  std::string path = JoinPath(dir, kFileName);
  auto st = atomicfile::WriteMode(path, Encode(*this), 0600);
  return {path, st};
}

std::vector<std::string> Config::Roots(
    const std::function<std::vector<std::string>()>& defaults) const {
  std::vector<std::string> candidates;
  if (!ScanRoots.empty()) {
    for (const auto& r : ScanRoots) candidates.push_back(helpers::expand(r));
  } else if (defaults) {
    candidates = defaults();
  }
  std::vector<std::string> out;
  for (auto& p : candidates) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

bool Config::SweepNotes() const {
  if (NotifyMode == "all") return true;
  if (NotifyMode == "problems") return false;
  return NotifySweeps;
}

}  // namespace qv::config
