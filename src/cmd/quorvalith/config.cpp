#include <fmt/format.h>

#include <charconv>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "mgmt_cmd.h"
#include "notify/notify.h"

namespace qv::cli {

namespace {

// A decimal whole number: an optional sign and digits only.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Status applySetting(config::Config& c, std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    return Fail(fmt::format("expected key=value, got {}", item));
  }
  const std::string key(item.substr(0, eq));
  const std::string value(item.substr(eq + 1));
  const auto kind = config::KindOf(key);
  if (!kind) return Fail("unknown key " + key);
  if (key == "webhook_url" && !value.empty()) {
    if (auto ok = notify::CheckURL(value); !ok) {
      return Fail("webhook_url: " + ok.error().Text());
    }
  }
  Json v;
  switch (*kind) {
    case config::Kind::Switch:
      v = value == "1" || AsciiLower(value) == "true" || value == "yes" || value == "on";
      break;
    case config::Kind::Number: {
      auto n = wholeNumber(value);
      if (!n) return Fail(key + ": not a number");
      v = *n;
      break;
    }
    case config::Kind::OptionalSwitch: {
      const std::string lower = AsciiLower(value);
      if (lower.empty()) {
        v = nullptr;  // unset: the question is asked again
      } else if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        v = true;
      } else if (lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        v = false;
      } else {
        return Fail(key + ": use true, false, or an empty value to be asked again");
      }
      break;
    }
    case config::Kind::List: {
      v = Json::array();
      size_t from = 0;
      for (;;) {
        const size_t comma = value.find(',', from);
        std::string part = value.substr(from, comma == std::string::npos ? comma : comma - from);
        if (!part.empty()) v.push_back(std::move(part));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      break;
    }
    case config::Kind::Text:
      v = value;
      break;
  }
  // Stored by the settings reader's own rules, so the saved value reads back the same (a
  // number beyond its key's bound is held to it).
  Json doc = Json::object();
  doc[key] = std::move(v);
  config::Config next = c;
  if (auto st = config::Decode(DumpJson(doc), next); !st) return Fail(st.error());
  c = std::move(next);
  return {};
}

namespace {

int cmdConfig(const std::vector<std::string>& args) {
  StringList sets;
  FlagSet fs("config", "[--set key=value ...]");
  fs.List("set", &sets, "set `key=value` (repeatable; lists are comma-separated)");
  auto positional = ParseInterspersed(fs, args);
  if (!positional) return 2;
  for (auto& p : *positional) sets.values.push_back(std::move(p));
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI u = NewUI(false, false);

  // A settings file that does not read whole is never saved over: the save would put the
  // defaults in place of everything it holds.
  const std::string path = JoinPath(c->DataDir, config::kFileName);
  if (auto [cfg, read] = config::Read(c->DataDir); !read) {
    if (!sets.values.empty()) {
      u.Err("Could not read " + path + " (" + read.error().Text() +
            "); fix or remove it, then run the command again.");
      return 2;
    }
    Err() << Mark("warn") << "Could not read " << path << " (" << read.error().Text()
          << "); the defaults are shown for what could not be read.\n";
  }

  // Every item is applied in memory first: one bad item leaves the file untouched.
  if (!sets.values.empty()) {
    for (const auto& item : sets.values) {
      if (auto st = applySetting(c->Cfg, item); !st) {
        u.Err(st.error().Text());
        return 2;
      }
    }
    if (auto [path, st] = c->Cfg.Save(c->DataDir); !st) {
      u.Err(st.error().Text());
      return 2;
    }
    u.OK("config saved");
  }
  Out() << config::Encode(c->Cfg) << "\n";
  return 0;
}

}  // namespace

void registerConfig() { Commands().push_back({"config", "show or change settings", cmdConfig}); }

}  // namespace qv::cli
