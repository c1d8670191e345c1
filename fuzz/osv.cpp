// OSV records, CVSS vectors, version orders and upgrade advice. The input is read as one
// record and kept for packages of every ecosystem; it is also scored as a CVSS vector, and
// its first two parts are compared as versions and put into upgrade commands.

#include "osv/osv.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "advice/advice.h"
#include "osv/cvss.h"
#include "support.h"

using namespace qv;

namespace {

deps::Package package(std::string eco, std::string name, std::string version) {
  deps::Package p;
  p.Ecosystem = std::move(eco);
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Source = deps::Source::Public;
  p.Direct = true;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  static const char* const kEcosystems[] = {"npm", "PyPI", "Packagist", "Go"};

  osv::CVSS3Score(text);
  osv::CVSS4Score(text);

  const auto parts = fuzz::Parts(text, 2);
  const std::string a(parts.empty() ? std::string_view() : parts[0]);
  const std::string b(parts.size() > 1 ? parts[1] : std::string_view());
  for (const char* eco : kEcosystems) {
    advice::compareVersions(eco, a, b);
    const deps::Package p = package(eco, "pkg", b);
    advice::command("/p/package-lock.json", a, p);
    advice::command("/p/requirements.txt", a, p);
  }

  auto rec = osv::DecodeRecord(text);
  if (!rec) return 0;
  osv::severityOf(*rec);
  deps::Lockfile lock;
  lock.Path = "/p/package-lock.json";
  for (const char* eco : kEcosystems) {
    std::string name = "pkg";
    for (const auto& e : rec->Affected) {
      if (e.Ecosystem == eco && !e.Name.empty()) name = e.Name;
    }
    const deps::Package p = package(eco, name, "1.0.0");
    auto v = osv::convert(rec->ID.empty() ? "MAL-0" : rec->ID, *rec, p);
    if (!v) continue;
    advice::Advise("/p", {p}, {{*v}}, lock);
  }
  return 0;
}
