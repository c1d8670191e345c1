#include "malpkgs/malpkgs.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/rfc3339.h"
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
  std::int64_t nowSec = FloorDiv(ns, 1'000'000'000);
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
