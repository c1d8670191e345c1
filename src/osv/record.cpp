#include <utility>

#include "osv/osv.h"

namespace qv::osv {
namespace {

// Reads like a typed decoder: a missing key or null leaves the value empty, a value of
// another type fails the whole record.
bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// Calls each(element) for every object of an array; null elements are empty objects.
template <typename F>
bool readObjects(const Json& obj, const char* key, F each) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  static const Json kEmpty = Json::object();
  for (const auto& v : *it) {
    if (!v.is_null() && !v.is_object()) return false;
    if (!each(v.is_null() ? kEmpty : v)) return false;
  }
  return true;
}

bool readRange(const Json& j, Record::Range& r) {
  if (!readString(j, "type", r.Type)) return false;
  return readObjects(j, "events", [&](const Json& ev) {
    std::string introduced, fixed;
    if (!readString(ev, "introduced", introduced) || !readString(ev, "fixed", fixed)) return false;
    if (!introduced.empty()) r.Introduced.push_back(std::move(introduced));
    if (!fixed.empty()) r.Fixed.push_back(std::move(fixed));
    return true;
  });
}

bool readEntry(const Json& j, Record::Entry& e) {
  if (auto pkg = j.find("package"); pkg != j.end() && !pkg->is_null()) {
    if (!pkg->is_object()) return false;
    if (!readString(*pkg, "ecosystem", e.Ecosystem) || !readString(*pkg, "name", e.Name)) {
      return false;
    }
  }
  if (!readStrings(j, "versions", e.Versions)) return false;
  return readObjects(j, "ranges", [&](const Json& r) {
    e.Ranges.emplace_back();
    return readRange(r, e.Ranges.back());
  });
}

}  // namespace

Result<Record> DecodeRecord(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("an OSV record is a JSON object");
  const Json& j = *doc;
  Record rec;
  bool ok = readString(j, "id", rec.ID) && readString(j, "summary", rec.Summary) &&
            readStrings(j, "aliases", rec.Aliases) && readString(j, "withdrawn", rec.Withdrawn) &&
            readObjects(j, "severity",
                        [&](const Json& s) {
                          rec.Severities.emplace_back();
                          return readString(s, "type", rec.Severities.back().Type) &&
                                 readString(s, "score", rec.Severities.back().Score);
                        }) &&
            readObjects(j, "affected", [&](const Json& a) {
              rec.Affected.emplace_back();
              return readEntry(a, rec.Affected.back());
            });
  if (!ok) return Fail("an OSV record field has the wrong type");
  if (auto it = j.find("database_specific"); it != j.end()) rec.DatabaseSpecific = *it;
  return rec;
}

}  // namespace qv::osv
