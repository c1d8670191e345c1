#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "harden/harden.h"

namespace qv::harden {

namespace {

constexpr bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token that starts at the quote at pos; npos when it is not closed.
size_t stringEnd(std::string_view t, size_t pos) {
  for (size_t i = pos + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// pos after white space and comments of the original text.
size_t skipFiller(std::string_view t, size_t pos) {
  while (pos < t.size()) {
    if (isWS(t[pos])) {
      ++pos;
    } else if (t.substr(pos, 2) == "//") {
      size_t nl = t.find('\n', pos);
      pos = nl == std::string_view::npos ? t.size() : nl;
    } else if (t.substr(pos, 2) == "/*") {
      size_t end = t.find("*/", pos + 2);
      if (end == std::string_view::npos) return t.size();
      pos = end + 2;
    } else {
      break;
    }
  }
  return pos;
}

// One member of the top-level object, as offsets into the text.
struct member {
  std::string key;
  size_t before = 0;  // just after the "{" or "," before it
  size_t name = 0;
  size_t valueStart = 0;
  size_t valueEnd = 0;
};

struct layout {
  size_t open = 0, close = 0;
  std::vector<member> members;
};

size_t skipWS(std::string_view t, size_t pos) {
  while (pos < t.size() && isWS(t[pos])) ++pos;
  return pos;
}

size_t valueEnd(std::string_view t, size_t pos) {
  if (t[pos] == '"') return stringEnd(t, pos);
  if (t[pos] == '{' || t[pos] == '[') {
    int depth = 0;
    for (size_t i = pos; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        i = stringEnd(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  while (pos < t.size() && !isWS(t[pos]) && t[pos] != ',' && t[pos] != '}' && t[pos] != ']') ++pos;
  return pos;
}

// The members of the top-level object of a standard text that parsed as an object.
layout locate(std::string_view t) {
  layout l;
  size_t pos = skipWS(t, 0);
  l.open = pos;
  size_t before = pos + 1;
  pos = skipWS(t, pos + 1);
  while (pos < t.size() && t[pos] != '}') {
    member m;
    m.before = before;
    m.name = pos;
    size_t keyEnd = stringEnd(t, pos);
    auto key = ParseJson(t.substr(pos, keyEnd - pos));
    m.key = key && key->is_string() ? key->get<std::string>() : std::string();
    pos = skipWS(t, keyEnd);
    pos = skipWS(t, pos + 1);  // the colon
    m.valueStart = pos;
    m.valueEnd = valueEnd(t, pos);
    l.members.push_back(m);
    pos = skipWS(t, m.valueEnd);
    if (pos < t.size() && t[pos] == ',') {
      before = pos + 1;
      pos = skipWS(t, pos + 1);
    }
  }
  l.close = pos;
  return l;
}

struct edit {
  size_t pos, len;
  std::string text;
};

}  // namespace

Result<std::string> standardJSON(std::string_view text) {
  std::string out(text);
  // A byte-order mark some editors write becomes blanks too.
  if (out.starts_with("\xEF\xBB\xBF")) out.replace(0, 3, "   ");
  char prev = 0;  // the last character outside strings, blanks and comments
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '"') {
      size_t end = stringEnd(out, i);
      if (end == std::string::npos) return Fail("unterminated string");
      i = end;
      prev = '"';
    } else if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) return Fail("unterminated comment");
      for (; i < end + 2; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      // Only a comma after a value and before a closing bracket is a trailing comma.
      if (c == ',' && prev != 0 && prev != '{' && prev != '[' && prev != ',') {
        size_t next = skipFiller(text, i + 1);
        if (next < text.size() && (text[next] == '}' || text[next] == ']')) out[i] = ' ';
      }
      if (!isWS(c)) prev = c;
      ++i;
    }
  }
  return out;
}

Result<std::string> editJSONC(std::string_view text,
                              const std::vector<std::pair<std::string, Json>>& set) {
  auto plain = standardJSON(text);
  if (!plain) return Fail(plain.error());
  auto parsed = ParseJson(*plain);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("not a JSON object");
  layout l = locate(*plain);

  std::vector<edit> edits;
  std::vector<std::pair<std::string, Json>> added;
  for (const auto& [key, value] : set) {
    // The last of duplicate members is the one that counts.
    auto it = std::find_if(l.members.rbegin(), l.members.rend(),
                           [&k = key](const member& m) { return m.key == k; });
    if (it == l.members.rend()) {
      added.emplace_back(key, value);
    } else {
      edits.push_back({it->valueStart, it->valueEnd - it->valueStart, DumpJson(value)});
    }
  }
  if (!added.empty()) {
    std::string indent = "    ";
    for (const auto& m : l.members) {
      std::string_view pre = text.substr(m.before, m.name - m.before);
      if (size_t nl = pre.rfind('\n'); nl != std::string_view::npos) {
        // Only the blanks that start the line: the rest may be the tail of a comment.
        std::string_view line = pre.substr(nl + 1);
        indent = std::string(line.substr(0, line.find_first_not_of(" \t")));
        break;
      }
    }
    std::string block;
    for (const auto& [key, value] : added) {
      if (!block.empty()) block += ',';
      block += "\n" + indent + DumpJson(Json(key)) + ": " + DumpJson(value);
    }
    // New members go after the last thing before the closing brace; the last member gets
    // a comma unless it has a trailing one.
    size_t at = l.close;
    while (at > l.open + 1 && isWS(text[at - 1])) --at;
    if (!l.members.empty()) {
      size_t lastEnd = l.members.back().valueEnd;
      size_t next = skipFiller(text, lastEnd);
      if (text[next] != ',') {
        if (at == lastEnd) {
          block = "," + block;
        } else {
          edits.push_back({lastEnd, 0, ","});
        }
      }
    }
    std::string_view tail = text.substr(at, l.close - at);
    edits.push_back({at, tail.size(),
                     block + (tail.find('\n') == std::string_view::npos ? std::string("\n")
                                                                        : std::string(tail))});
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const edit& a, const edit& b) { return a.pos > b.pos; });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.pos, e.len, e.text);
  if (auto st = checkEdit(text, out, set); !st) return Fail(st.error());
  return out;
}

Status checkEdit(std::string_view before, std::string_view after,
                 const std::vector<std::pair<std::string, Json>>& set) {
  // Compared as plain maps: member order is the text's business.
  auto read = [](std::string_view text) -> Result<nlohmann::json> {
    auto plain = standardJSON(text);
    if (!plain) return Fail(plain.error());
    auto j = ParseJson(*plain);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail("not a JSON object");
    return nlohmann::json::parse(DumpJson(*j), nullptr, false);
  };
  auto want = read(before);
  if (!want) return Fail(want.error());
  for (const auto& [key, value] : set) {
    (*want)[key] = nlohmann::json::parse(DumpJson(value), nullptr, false);
  }
  auto got = read(after);
  if (!got) return Fail(Wrap("the edited settings would not read", got.error()));
  if (*got != *want) return Fail("the edited settings would not read as before with ours added");
  return {};
}

std::string jsonPointer(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

int64_t bakTime(std::string_view name) {
  if (name.ends_with(".bak")) name.remove_suffix(4);
  size_t dash = name.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? name : name.substr(dash + 1);
  if (digits.empty() || digits.size() > 18) return 0;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return DumpJson(v);
}

}  // namespace qv::harden
