#include "ui/advisories.h"

#include <fmt/format.h>

#include <map>

#include "base/path.h"
#include "base/strings.h"

namespace qv::ui {

namespace {

// Characters, not bytes, so that names outside ASCII keep the columns lined up.
size_t width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, size_t w) {
  const size_t have = width(s);
  return have >= w ? s : s + std::string(w - have, ' ');
}

std::string packageText(const advice::Advisory& a) {
  std::string t = Clean(a.Package.Name) + " " + Clean(a.Package.Version);
  if (a.Package.Dev) t += " (dev)";
  return t;
}

std::string summaryPart(const advice::Advisory& a) {
  std::string s = Clean(a.Summary);
  std::vector<std::string> ids;
  for (const auto& id : a.IDs) {
    std::string c = Clean(id);
    if (!c.empty()) ids.push_back(std::move(c));
  }
  if (!ids.empty()) s += " (" + Join(ids, ", ") + ")";
  return std::string(TrimAsciiSpace(s));
}

}  // namespace

std::string Plural(int64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

void Advisories(UI& ui, const std::vector<advice::Advisory>& list, int64_t privateCount,
                int64_t unclearCount) {
  if (list.empty()) {
    ui.OK("No packages with serious known holes found.");
  } else {
    ui.P("{}", ui.C("BOLD", "Packages with serious known holes (not malware)"));
    std::vector<std::string> order;
    std::map<std::string, std::vector<const advice::Advisory*>> groups;
    for (const auto& a : list) {
      auto [it, fresh] = groups.try_emplace(a.Lockfile);
      if (fresh) order.push_back(a.Lockfile);
      it->second.push_back(&a);
    }
    for (const auto& lock : order) {
      const auto& group = groups[lock];
      ui.P("  {}  ({})", ui.C("BOLD", Clean(ShortPath(group.front()->Project))),
           Clean(BaseName(lock)));
      size_t w = 0;
      for (const auto* a : group) w = std::max(w, width(packageText(*a)));
      for (const auto* a : group) {
        std::string row = "    ";
        row += a->Severity == "CRITICAL" ? ui.C("BOLD_RED", "CRIT") : ui.C("RED", "HIGH");
        row += "  " + pad(packageText(*a), w);
        if (const std::string s = summaryPart(*a); !s.empty()) row += "  " + s;
        if (const std::string c = Clean(a->Command); !c.empty()) {
          row += "  \u2192 " + ui.C("BOLD_GREEN", c);
        }
        ui.P("{}", row);
        if (const std::string n = Clean(a->Note); !n.empty()) {
          ui.P("          {}", ui.C("DIM", n));
        }
      }
    }
  }
  const std::string source = fmt::format("Checked with {}.", kOSVName);
  std::string footer;
  if (privateCount > 0 && unclearCount > 0) {
    footer = fmt::format("{} skipped (private registry), {} with an unclear source. {}",
                         Plural(privateCount, "package", "packages"), unclearCount, source);
  } else if (privateCount > 0) {
    footer = Plural(privateCount, "package", "packages") + " skipped (private registry). " + source;
  } else if (unclearCount > 0) {
    footer = Plural(unclearCount, "package", "packages") + " skipped (unclear source). " + source;
  } else {
    footer = source;
  }
  ui.P("  {}", footer);
}

}  // namespace qv::ui
