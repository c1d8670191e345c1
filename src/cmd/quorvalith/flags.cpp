#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "app.h"
#include "base/quote.h"
#include "ui/text.h"

namespace qv::cli {

namespace {

Result<bool> parseBool(std::string_view s) {
  static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s)));
}

Result<int64_t> parseInt(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (s.empty() || end != s.c_str() + s.size()) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(s)));
  }
  if (errno == ERANGE) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(s)));
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::string StringList::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out;
}

FlagSet::FlagSet(std::string command, std::string synopsis)
    : command_(std::move(command)), synopsis_(std::move(synopsis)) {}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  opts_.push_back({std::move(name), Kind::Bool, target, std::move(help), *target ? "true" : ""});
}
void FlagSet::String(std::string name, std::string* target, std::string help) {
  opts_.push_back({std::move(name), Kind::String, target, std::move(help), *target});
}
void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  opts_.push_back({std::move(name), Kind::Int, target, std::move(help),
                   *target ? std::to_string(*target) : ""});
}
void FlagSet::List(std::string name, StringList* target, std::string help) {
  opts_.push_back({std::move(name), Kind::List, target, std::move(help), ""});
}

const FlagSet::Opt* FlagSet::find(std::string_view name) const {
  for (const auto& o : opts_)
    if (o.name == name) return &o;
  return nullptr;
}

Status FlagSet::set(const Opt& o, const std::string& value) const {
  switch (o.kind) {
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return Fail(b.error());
      *static_cast<bool*>(o.target) = *b;
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(o.target) = value;
      return {};
    case Kind::Int: {
      auto v = parseInt(value);
      if (!v) return Fail(v.error());
      *static_cast<int64_t*>(o.target) = *v;
      return {};
    }
    case Kind::List:
      static_cast<StringList*>(o.target)->values.push_back(value);
      return {};
  }
  return {};
}

Error FlagSet::fail(std::string message) const {
  Err() << message << "\n";
  PrintUsage();
  return Error(std::move(message));
}

void FlagSet::PrintUsage() const {
  std::ostream& e = Err();
  e << Mark("shield") << fmt::format("Usage: quorvalith {} {}\n\nOptions:\n", command_, synopsis_);
  std::vector<const Opt*> sorted;
  for (const auto& o : opts_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Opt* a, const Opt* b) { return a->name < b->name; });
  for (const Opt* o : sorted) {
    // The value's word is the back-quoted word of the help text, else the kind.
    std::string help = o->help;
    std::string word;
    if (auto a = help.find('`'); a != std::string::npos) {
      if (auto b = help.find('`', a + 1); b != std::string::npos) {
        word = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + word + help.substr(b + 1);
      }
    }
    if (word.empty()) {
      switch (o->kind) {
        case Kind::Bool:
          break;
        case Kind::String:
          word = "string";
          break;
        case Kind::Int:
          word = "int";
          break;
        case Kind::List:
          word = "value";
          break;
      }
    }
    std::string line = "  -" + o->name;
    if (!word.empty()) line += " " + word;
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += help;
    if (!o->def.empty()) {
      line += o->kind == Kind::String ? fmt::format(" (default {})", Quote(o->def))
                                      : fmt::format(" (default {})", o->def);
    }
    e << line << "\n";
  }
  e << fmt::format("\nFull documentation: quorvalith help {}\n", command_);
}

Result<std::vector<std::string>> FlagSet::Parse(std::vector<std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fail(fmt::format("bad flag syntax: {}", s)));
    }
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Opt* o = find(name);
    if (o == nullptr) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(Error("flag: help requested"));
      }
      return Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (o->kind == Kind::Bool) {
      if (hasValue) {
        if (auto st = set(*o, value); !st) {
          return Fail(fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                       st.error().Text())));
        }
      } else {
        *static_cast<bool*>(o->target) = true;
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return Fail(fail(fmt::format("flag needs an argument: -{}", name)));
    if (auto st = set(*o, value); !st) {
      return Fail(fail(
          fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error().Text())));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

namespace {
int gArgc = 0;
char** gArgv = nullptr;
}  // namespace

void SetProgramArgs(int argc, char** argv) {
  gArgc = argc;
  gArgv = argv;
}

void HideOptionValue(std::string_view name, std::string_view value) {
  if (value.empty() || gArgv == nullptr) return;
  auto blank = [](char* p, size_t n) { std::fill(p, p + n, 'x'); };
  auto isOption = [&](std::string_view a) {
    return a == fmt::format("-{}", name) || a == fmt::format("--{}", name);
  };
  for (int i = 1; i < gArgc && gArgv[i] != nullptr; ++i) {
    std::string_view a = gArgv[i];
    if (isOption(a) && i + 1 < gArgc && gArgv[i + 1] != nullptr && value == gArgv[i + 1]) {
      blank(gArgv[i + 1], value.size());
      ++i;
      continue;
    }
    const size_t eq = a.find('=');
    if (eq != std::string_view::npos && isOption(a.substr(0, eq)) && a.substr(eq + 1) == value) {
      blank(gArgv[i] + eq + 1, value.size());
    }
  }
}

Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, std::vector<std::string> args) {
  std::vector<std::string> positional;
  for (;;) {
    auto rest = fs.Parse(std::move(args));
    if (!rest) return Fail(rest.error());
    if (rest->empty()) return positional;
    positional.push_back(rest->front());
    args.assign(rest->begin() + 1, rest->end());
  }
}

}  // namespace qv::cli
