#include "malpkgs/malpkgs.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/gzip.h"
#include "helpers/helpers.h"
#include "iocs/iocs.h"
#include "trust/trust.h"

namespace qv::malpkgs {

namespace {

constexpr std::int64_t kStaleSeconds = 14 * 24 * 60 * 60;

// PEP 503: lower case, and each run of "-", "_" and "." becomes one "-".
std::string normalizePyPI(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool inRun = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!inRun) out.push_back('-');
      inRun = true;
      continue;
    }
    inRun = false;
    out.push_back(AsciiLower(c));
  }
  return out;
}

// A key "ecosystem/name" normalised by its ecosystem; a key without "/" stays as it is.
std::string normKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return std::string(key);
  std::string_view eco = key.substr(0, slash);
  return std::string(eco) + "/" + Normalize(eco, key.substr(slash + 1));
}

// ---- RFC 3339 ----

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Reads s as an unsigned decimal of only digits within [lo, hi].
bool parseUint(std::string_view s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

std::int64_t daysFromCivil(int y, int m, int d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ---- JSON ----

using Doc = nlohmann::json;

Error typeError(std::string_view key, const Doc& v, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", v.type_name(), key, want);
}

// Strings in the list: null reads as the empty text, as Go's decoder leaves it.
Result<std::string> readString(const Doc& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(typeError(key, v, "string"));
  return v.get<std::string>();
}

Result<std::vector<std::string>> readStrings(const Doc& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(typeError(key, v, "[]string"));
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = readString(e, key);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<File> decode(std::string_view text) {
  // Checked before parsing: copying or walking a value nested without end exhausts the stack.
  if (auto deep = JsonDepthError(text)) return Fail(*deep);
  Doc doc;
  try {
    doc = Doc::parse(text.begin(), text.end());
  } catch (const Doc::exception& e) {
    return Fail(Error(e.what()));
  }
  File f;
  if (doc.is_null()) return f;
  if (!doc.is_object()) return Fail(typeError("the list", doc, "object"));

  if (auto it = doc.find("version"); it != doc.end()) {
    auto v = readString(*it, "version");
    if (!v) return Fail(v.error());
    f.version = std::move(*v);
  }
  if (auto it = doc.find("generated"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(typeError("generated", *it, "time"));
    auto t = ParseRFC3339(it->get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    f.generated = *t;
  }
  if (auto it = doc.find("ecosystems"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("ecosystems", *it, "object"));
    for (const auto& [eco, pkgs] : it->items()) {
      auto& dst = f.ecosystems[eco];
      if (pkgs.is_null()) continue;
      if (!pkgs.is_object()) return Fail(typeError("ecosystems", pkgs, "object"));
      for (const auto& [name, versions] : pkgs.items()) {
        auto vs = readStrings(versions, "ecosystems");
        if (!vs) return Fail(vs.error());
        dst[name] = std::move(*vs);
      }
    }
  }
  if (auto it = doc.find("ids"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("ids", *it, "object"));
    for (const auto& [key, id] : it->items()) {
      auto s = readString(id, "ids");
      if (!s) return Fail(s.error());
      f.ids[key] = std::move(*s);
    }
  }
  if (auto it = doc.find("guessed"); it != doc.end()) {
    auto g = readStrings(*it, "guessed");
    if (!g) return Fail(g.error());
    f.guessed = std::move(*g);
  }
  return f;
}

// A JSON string the way the list is written: "<", ">" and "&" escaped.
void appendString(std::string& out, const std::string& s) {
  out += DumpJson(Json(s), JsonStyle{.indent = -1, .escapeHtml = true});
}

// A signature is under a hundred bytes; anything near this is not one.
constexpr std::int64_t kMaxSignature = 64 * 1024;

}  // namespace

std::string Normalize(std::string_view ecosystem, std::string_view name) {
  if (ecosystem == "PyPI") return normalizePyPI(name);
  if (ecosystem == "Go" || ecosystem == "Packagist") return AsciiLower(name);
  return std::string(name);
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: invalid format", Quote(s))); };
  if (s.size() < std::string_view("2006-01-02T15:04:05").size()) return bad();
  int y, mo, d, h, mi, sec;
  if (!parseUint(s.substr(0, 4), 0, 9999, y) || !parseUint(s.substr(5, 2), 1, 12, mo) ||
      !parseUint(s.substr(8, 2), 1, daysIn(mo, y), d) || !parseUint(s.substr(11, 2), 0, 23, h) ||
      !parseUint(s.substr(14, 2), 0, 59, mi) || !parseUint(s.substr(17, 2), 0, 59, sec)) {
    return bad();
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  s.remove_prefix(19);

  Timestamp t;
  t.nanos = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int digits = 0;
    int nanos = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      // Digits past nanoseconds are read and dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (s[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
    t.nanos = nanos;
    s.remove_prefix(n);
  }

  int offset = 0;
  if (!(s.size() == 1 && s[0] == 'Z')) {
    int oh, om;
    if (s.size() != 6 || !parseUint(s.substr(1, 2), 0, 23, oh) ||
        !parseUint(s.substr(4, 2), 0, 59, om) || (s[0] != '+' && s[0] != '-') || s[3] != ':') {
      return bad();
    }
    offset = oh * 60 + om;
    if (s[0] == '-') offset = -offset;
  }
  t.offsetMinutes = offset;
  t.unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec -
           static_cast<std::int64_t>(offset) * 60;
  return t;
}

Result<std::string> FormatRFC3339(const Timestamp& t) {
  std::int64_t local = t.unix + static_cast<std::int64_t>(t.offsetMinutes) * 60;
  std::int64_t days = floorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<std::int32_t>(days)}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  std::string out = fmt::format(
      "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), secs / 3600, (secs / 60) % 60, secs % 60);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offsetMinutes == 0) {
    out += "Z";
  } else {
    int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    out += fmt::format("{}{:02d}:{:02d}", t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

Result<List> NewList(std::string version, Timestamp generated, EcosystemMap ecosystems,
                     std::map<std::string, std::string> ids, std::vector<std::string> guessed) {
  if (!iocs::ValidDateVersion(version)) {
    return Fail(Errorf("malicious-package list has a bad version {}", Quote(version)));
  }
  List l;
  for (const auto& [eco, pkgs] : ecosystems) {
    auto& byName = l.pkgs_[eco];
    for (const auto& [name, versions] : pkgs) {
      // Names that normalise alike merge into one entry.
      auto& e = byName[Normalize(eco, name)];
      for (const auto& v : versions) {
        if (v == "*") {
          e.all = true;
        } else {
          e.versions.insert(v);
        }
      }
    }
  }
  for (const auto& [key, id] : ids) l.ids_[normKey(key)] = id;
  for (const auto& key : guessed) l.guessed_.insert(normKey(key));
  l.file_ = File{std::move(version), generated, std::move(ecosystems), std::move(ids),
                 std::move(guessed)};
  return l;
}

std::optional<Hit> List::Match(std::string_view ecosystem, std::string_view name,
                               std::string_view version) const {
  auto eco = pkgs_.find(std::string(ecosystem));
  if (eco == pkgs_.end()) return std::nullopt;
  std::string norm = Normalize(ecosystem, name);
  auto it = eco->second.find(norm);
  if (it == eco->second.end()) return std::nullopt;
  const Entry& e = it->second;
  if (!e.all && !e.versions.contains(std::string(version))) return std::nullopt;
  std::string key = std::string(ecosystem) + "/" + norm;
  Hit h;
  if (auto id = ids_.find(key); id != ids_.end()) h.ID = id->second;
  h.Guessed = guessed_.contains(key);
  return h;
}

bool List::Stale(std::chrono::system_clock::time_point now) const {
  if (file_.generated.IsZero()) return true;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t nowSec = floorDiv(ns, 1'000'000'000);
  std::int64_t nowNanos = ns - nowSec * 1'000'000'000;
  std::int64_t diffSec = nowSec - file_.generated.unix;
  std::int64_t diffNanos = nowNanos - file_.generated.nanos;
  if (diffNanos < 0) {
    --diffSec;
    diffNanos += 1'000'000'000;
  }
  return diffSec > kStaleSeconds || (diffSec == kStaleSeconds && diffNanos > 0);
}

Result<std::string> List::Encode() const {
  auto generated = FormatRFC3339(file_.generated);
  if (!generated) return Fail(generated.error());

  // Written by hand rather than through a JSON tree: the maps are already sorted, and
  // a list of a few hundred thousand names must not pay for ordered inserts.
  std::string doc = "{\"version\":";
  appendString(doc, file_.version);
  doc += ",\"generated\":";
  appendString(doc, *generated);
  doc += ",\"ecosystems\":{";
  bool firstEco = true;
  for (const auto& [eco, pkgs] : file_.ecosystems) {
    if (!firstEco) doc += ',';
    firstEco = false;
    appendString(doc, eco);
    doc += ":{";
    bool firstPkg = true;
    for (const auto& [name, versions] : pkgs) {
      if (!firstPkg) doc += ',';
      firstPkg = false;
      appendString(doc, name);
      doc += ":[";
      for (size_t i = 0; i < versions.size(); ++i) {
        if (i > 0) doc += ',';
        appendString(doc, versions[i]);
      }
      doc += ']';
    }
    doc += '}';
  }
  doc += "},\"ids\":{";
  bool firstID = true;
  for (const auto& [key, id] : file_.ids) {
    if (!firstID) doc += ',';
    firstID = false;
    appendString(doc, key);
    doc += ':';
    appendString(doc, id);
  }
  doc += "},\"guessed\":[";
  for (size_t i = 0; i < file_.guessed.size(); ++i) {
    if (i > 0) doc += ',';
    appendString(doc, file_.guessed[i]);
  }
  doc += "]}\n";

  return helpers::Gzip(doc);
}

Result<List> Parse(std::string_view compressed) {
  if (static_cast<std::int64_t>(compressed.size()) > kMaxCompressed) {
    return Fail("malicious-package list too large");
  }
  auto unpacked = helpers::Gunzip(compressed, kMaxUnpacked);
  if (!unpacked) return Fail(Wrap("malicious-package list is not valid", unpacked.error()));
  if (static_cast<std::int64_t>(unpacked->size()) > kMaxUnpacked) {
    return Fail("malicious-package list too large when unpacked");
  }
  auto f = decode(*unpacked);
  if (!f) return Fail(Wrap("malicious-package list is not valid", f.error()));
  return NewList(std::move(f->version), f->generated, std::move(f->ecosystems), std::move(f->ids),
                 std::move(f->guessed));
}

Result<List> Load(const std::filesystem::path& folder) {
  const std::string path = (folder / kFileName).string();
  auto data = helpers::ReadWhole(path, kMaxCompressed);
  if (!data) {
    if (data.error().Is(helpers::ErrTooLarge)) return Fail("malicious-package list too large");
    return Fail(data.error());
  }
  auto sig = helpers::ReadWhole((folder / kSigName).string(), kMaxSignature);
  if (!sig) {
    return Fail(Errorf("malicious-package list has no readable signature: {}", sig.error().Text()));
  }
  if (auto ok = trust::Verify(*data, *sig, trust::BuiltinKeys(), kFileName); !ok)
    return Fail(ok.error());
  return Parse(*data);
}

}  // namespace qv::malpkgs
