#pragma once

// Python lockfiles (uv.lock, poetry.lock, Pipfile.lock) and the pieces the
// requirements-file reader shares with them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

// One line of a TOML file that is not indented. A table line has an empty key.
struct tomlEntry {
  std::string header;  // the table the line stands in
  std::string key;
  std::string val;  // raw value text, quotes included
  bool array = false;

  bool operator==(const tomlEntry&) const = default;
};

struct indexInfo {
  Source src = Source::Unknown;
  std::string reg;  // host of a private index
};

// Where packages of a Python package index come from: the public index hosts are
// public, any other host private, and an address without host (or with an unexpanded
// "${...}") unknown.
indexInfo pypiSource(std::string_view url);

// A Python project file (50 MiB at most) without an unterminated last line.
std::optional<std::string> readPython(const std::string& path);

std::vector<tomlEntry> tomlEntries(std::string_view text);

// First key and value of an inline table such as { registry = "https://..." }.
std::pair<std::string, std::string> tomlInlineFirst(std::string_view val);

// True when pyproject.toml in the folder makes another index the primary one, or
// exists but cannot be read.
bool poetryPrimarySource(const std::string& dir);

}  // namespace qv::deps
