#include "docs/docs.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace qv::docs {

namespace {

struct Guide {
  std::string_view heading;
  std::vector<std::string> names;
};

// The guide sections that are topics of their own; other "## " sections are none.
const std::vector<Guide>& guides() {
  static const std::vector<Guide> table = {
      {"Conventions", {"conventions"}},
      {"Quick start", {"quickstart", "quick-start", "start"}},
      {"Configuration keys", {"config-keys", "keys", "settings"}},
      {"Files and directories", {"files", "paths", "directories"}},
      {"Environment variables", {"environment", "env"}},
      {"Severities, actions and threat names", {"severities", "actions", "threats"}},
      {"Recipes", {"recipes", "examples"}},
      {"Troubleshooting", {"troubleshooting", "faq"}},
  };
  return table;
}

const Guide* findGuide(std::string_view heading) {
  for (const auto& g : guides())
    if (g.heading == heading) return &g;
  return nullptr;
}

// Splits at every " and "; the parts after the first are trimmed.
std::vector<std::string> splitAnd(std::string_view heading) {
  std::vector<std::string> parts;
  constexpr std::string_view sep = " and ";
  size_t start = 0;
  for (;;) {
    const size_t at = heading.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(heading.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(heading.substr(start));
  for (size_t i = 1; i < parts.size(); ++i) parts[i] = std::string(TrimAsciiSpace(parts[i]));
  return parts;
}

}  // namespace

std::vector<Topic> TopicsOf(std::string_view text) {
  std::vector<Topic> out;
  std::optional<Topic> cur;
  std::vector<std::string_view> pending;
  auto finish = [&] {
    if (cur) {
      std::string body;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (i > 0) body += '\n';
        body.append(pending[i]);
      }
      cur->Body = std::string(TrimAsciiSpace(body));
      out.push_back(std::move(*cur));
    }
    cur.reset();
    pending.clear();
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("### ")) {
      finish();
      const std::string heading(TrimAsciiSpace(line.substr(4)));
      auto parts = splitAnd(heading);
      cur = Topic{parts.front(), std::vector<std::string>(parts.begin() + 1, parts.end()), heading,
                  ""};
    } else if (line.starts_with("## ")) {
      finish();
      const std::string heading(TrimAsciiSpace(line.substr(3)));
      if (const Guide* g = findGuide(heading)) {
        cur = Topic{g->names.front(),
                    std::vector<std::string>(g->names.begin() + 1, g->names.end()), heading, ""};
      }
    } else if (line.starts_with("# ") || line == "---") {
      finish();
    } else if (cur) {
      pending.push_back(line);
    }
    if (end == text.size()) break;
  }
  finish();
  return out;
}

std::vector<Topic> Topics() { return TopicsOf(Reference()); }

std::optional<Topic> Lookup(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  const std::string want = AsciiLower(name);
  for (auto& t : Topics()) {
    if (EqualFoldAscii(t.Name, want)) return std::move(t);
    for (const auto& a : t.Aliases)
      if (EqualFoldAscii(a, want)) return std::move(t);
  }
  return std::nullopt;
}

NameLists Names() {
  NameLists n;
  for (const auto& t : Topics()) {
    if (findGuide(t.Title)) {
      n.Guides.push_back(t.Name);
      continue;
    }
    n.Commands.push_back(t.Name);
    n.Commands.insert(n.Commands.end(), t.Aliases.begin(), t.Aliases.end());
  }
  std::sort(n.Guides.begin(), n.Guides.end());
  return n;
}

}  // namespace qv::docs
