#pragma once

// The built-in command-line reference: one Markdown text compiled into the program, split
// into the topics `quorvalith help` shows, and a Markdown renderer for the terminal.
// Nothing here depends on the rest of the system; styling comes in as a callback.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::docs {

// The whole reference text as written in docs/reference.md.
std::string_view Reference();

struct Topic {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Title;
  std::string Body;  // the section below its heading, trimmed
};

// The topics of the reference, in text order; parsed afresh on every call.
std::vector<Topic> Topics();
// The topics of any reference-shaped text.
std::vector<Topic> TopicsOf(std::string_view text);
// The first topic whose name or alias equals name (leading dashes dropped, case ignored).
std::optional<Topic> Lookup(std::string_view name);

struct NameLists {
  std::vector<std::string> Commands;  // command topics, each followed by its aliases
  std::vector<std::string> Guides;    // guide topics, sorted
};
NameLists Names();

// Style callback: kind is "heading", "label" or "code"; returns the text to print.
using Style = std::function<std::string(std::string_view kind, std::string_view text)>;

// The terminal text of a Markdown text (width at least 40); ends with one line feed.
std::string Render(std::string_view markdown, int width, const Style& style);

// The parts of Render.
std::vector<std::string> wrap(std::string_view text, int width, std::string_view prefix);
std::vector<std::string> renderTable(const std::vector<std::vector<std::string>>& rows, int width,
                                     const Style& style);
std::string plain(std::string_view text);
bool numbered(std::string_view line);

}  // namespace qv::docs
