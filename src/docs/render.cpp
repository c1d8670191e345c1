#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "docs/docs.h"

namespace qv::docs {

namespace {

const RE2& linkRE() {
  static const RE2 re(R"(\[([^\]]+)\]\(([^)]+)\))");
  return re;
}
const RE2& boldRE() {
  static const RE2 re(R"(\*\*([^*]+)\*\*)");
  return re;
}
const RE2& codeRE() {
  static const RE2 re("`([^`]*)`");
  return re;
}

std::string styled(const Style& style, std::string_view kind, std::string_view text) {
  return style ? style(kind, text) : std::string(text);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool separatorRow(std::string_view t) {
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return c == '|' || c == '-' || c == ':' || c == ' '; });
}

}  // namespace

std::string plain(std::string_view text) {
  std::string out;
  std::string_view in = text;
  // Links: the text alone for an anchor inside the reference, else the text and its target.
  re2::StringPiece label, target;
  re2::StringPiece rest(in.data(), in.size());
  const char* lastEnd = in.data();
  while (RE2::FindAndConsume(&rest, linkRE(), &label, &target)) {
    // FindAndConsume leaves rest after the match; the match began len(label)+len(target)+4
    // bytes before.
    const size_t matchLen = label.size() + target.size() + 4;
    const char* matchStart = rest.data() - matchLen;
    out.append(lastEnd, matchStart);
    out.append(label.data(), label.size());
    if (!(target.size() > 0 && target[0] == '#')) {
      out += " (";
      out.append(target.data(), target.size());
      out += ')';
    }
    lastEnd = rest.data();
  }
  out.append(lastEnd, in.data() + in.size());
  RE2::GlobalReplace(&out, boldRE(), "\\1");
  RE2::GlobalReplace(&out, codeRE(), "\\1");
  return out;
}

bool numbered(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > 0 && i + 1 < line.size() && line[i] == '.' && line[i + 1] == ' ';
}

std::vector<std::string> wrap(std::string_view text, int width, std::string_view prefix) {
  std::vector<std::string> lines;
  std::string line(prefix);
  const std::string indent(prefix.size(), ' ');
  bool first = true;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !IsAsciiSpace(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    i = j;
    if (first) {
      line.append(word);
      first = false;
    } else if (static_cast<int64_t>(line.size() + 1 + word.size()) <= width) {
      line += ' ';
      line.append(word);
    } else {
      lines.push_back(std::move(line));
      line = indent;
      line.append(word);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> renderTable(const std::vector<std::vector<std::string>>& rows, int width,
                                     const Style& style) {
  std::vector<std::string> out;
  size_t cols = 0;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  if (cols == 0) return out;
  std::vector<size_t> w(cols, 0);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) w[c] = std::max(w[c], r[c].size());
  // Leading columns are capped so the text column keeps room to wrap.
  size_t indent = 0;
  for (size_t c = 0; c + 1 < cols; ++c) {
    w[c] = std::min<size_t>(w[c], 28);
    indent += w[c] + 2;
  }
  const int lastWidth = std::max(width - static_cast<int>(indent) - 2, 20);
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    std::vector<std::string> row = rows[ri];
    row.resize(cols);
    std::string line = "  ";
    for (size_t c = 0; c + 1 < cols; ++c) {
      std::string cell = row[c];
      size_t shown = cell.size();
      if (cell.size() > w[c]) {
        cell = cell.substr(0, w[c] == 0 ? 0 : w[c] - 1) + "…";
        shown = w[c];
      }
      line += styled(style, ri == 0 ? "heading" : "label", cell);
      line.append(w[c] + 2 - shown, ' ');
    }
    std::vector<std::string> pieces = wrap(row[cols - 1], lastWidth, "");
    if (pieces.empty()) pieces.emplace_back();
    line += ri == 0 ? styled(style, "heading", pieces[0]) : pieces[0];
    out.push_back(std::move(line));
    for (size_t p = 1; p < pieces.size(); ++p) {
      out.push_back(std::string(indent + 2, ' ') + pieces[p]);
    }
  }
  return out;
}

std::string Render(std::string_view markdown, int width, const Style& style) {
  width = std::max(width, 40);
  std::vector<std::string> lines;
  std::vector<std::string> para;
  std::vector<std::vector<std::string>> table;
  bool code = false;
  auto flushPara = [&] {
    if (para.empty()) return;
    std::string joined = Join(para, " ");
    for (auto& l : wrap(plain(joined), width, "")) lines.push_back(std::move(l));
    lines.emplace_back();
    para.clear();
  };
  auto flushTable = [&] {
    if (table.empty()) return;
    for (auto& l : renderTable(table, width, style)) lines.push_back(std::move(l));
    lines.emplace_back();
    table.clear();
  };
  for (std::string_view raw : splitLines(markdown)) {
    const std::string_view t = TrimAsciiSpace(raw);
    if (t.starts_with("```")) {
      flushPara();
      flushTable();
      if (code) lines.emplace_back();
      code = !code;
    } else if (code) {
      lines.push_back(styled(style, "code", "    " + std::string(raw)));
    } else if (t.starts_with("|")) {
      flushPara();
      if (separatorRow(t)) continue;
      std::string_view inner = t;
      while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
      std::vector<std::string> cells;
      size_t start = 0;
      for (;;) {
        const size_t bar = inner.find('|', start);
        const std::string_view cell = inner.substr(
            start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        cells.push_back(plain(TrimAsciiSpace(cell)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      table.push_back(std::move(cells));
    } else if (t.starts_with("#")) {
      flushPara();
      flushTable();
      std::string_view h = t;
      while (!h.empty() && h.front() == '#') h.remove_prefix(1);
      lines.push_back(styled(style, "heading", TrimAsciiSpace(h)));
      lines.emplace_back();
    } else if (t.starts_with("- ") || numbered(t)) {
      flushPara();
      flushTable();
      const size_t blank = t.find(' ');
      const std::string_view marker = t.substr(0, blank);
      const std::string prefix = "  " + std::string(marker) + " ";
      for (auto& l : wrap(plain(t.substr(blank + 1)), width - 4, prefix))
        lines.push_back(std::move(l));
    } else if (t.empty()) {
      flushPara();
      flushTable();
    } else if (t.starts_with("<!--")) {
      // Comments (the allow marker among them) are not shown and do not end a paragraph.
    } else {
      flushTable();
      para.emplace_back(t);
    }
  }
  flushPara();
  flushTable();
  std::string out;
  bool prevEmpty = false;
  bool any = false;
  for (const auto& l : lines) {
    const bool empty = l.empty();
    if (empty && prevEmpty && any) continue;
    out += l;
    out += '\n';
    prevEmpty = empty;
    any = true;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

}  // namespace qv::docs
