#pragma once

// The help command: the built-in reference shown one topic at a time, whole, or as the
// list of topics, wrapped to the terminal and paged when it is longer than a screen.

#include <functional>
#include <string>
#include <vector>

#include "docs/docs.h"
#include "platform/run.h"
#include "ui/ui.h"

namespace qv::cli {

int cmdHelp(const std::vector<std::string>& args);
// The command and topic names, three lines on Out().
void helpTopics(const ui::UI& ui);
// COLUMNS, else the width of the terminal on standard output, else 80; only widths above 40
// count, and at most 100.
int termWidth();
// Shows text through the pager when Out() is a long-enough terminal; always 0.
int page(const std::string& text);
// Bold headings, bold cyan table labels, dim code, when the printer has colour.
docs::Style style(const ui::UI& ui);

// Replaceable steps: the terminal's width, the program lookup on PATH, and the pager start
// (argv with the resolved program first; the text goes to its standard input; true when it
// ran and ended well).
// The columns of the terminal on standard output (TIOCGWINSZ); 0 when it is no terminal.
int stdoutColumns();
extern std::function<int()> terminalColumns;
// The real pager start, the default of runPager.
bool spawnPager(const std::vector<std::string>& argv, const std::string& text);
extern std::function<std::string(const std::string&)> pagerLookPath;
extern std::function<bool(const std::vector<std::string>& argv, const std::string& text)> runPager;

}  // namespace qv::cli
