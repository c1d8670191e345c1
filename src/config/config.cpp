#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/utf8.h"
#include "helpers/helpers.h"

namespace qv::config {

namespace {

using List = std::vector<std::string>;
using Member = std::variant<List Config::*, bool Config::*, int64_t Config::*,
                            std::string Config::*, std::optional<bool> Config::*>;

struct field {
  std::string_view key;
  Member member;
  bool Config::*nullFlag = nullptr;  // lists only
};

// The keys in file order.
const field kFields[] = {
    {"scan_roots", &Config::ScanRoots, &Config::ScanRootsNull},
    {"exclude", &Config::Exclude, &Config::ExcludeNull},
    {"js_all", &Config::JSAll},
    {"deep", &Config::Deep},
    {"quick_interval", &Config::QuickInterval},
    {"process_watch_ms", &Config::ProcessWatchMS},
    {"full_interval", &Config::FullInterval},
    {"ioc_update_interval", &Config::IOCUpdateInterval},
    {"realtime", &Config::Realtime},
    {"action", &Config::Action},
    {"auto_kill", &Config::AutoKill},
    {"auto_clean", &Config::AutoClean},
    {"prompt", &Config::Prompt},
    {"prompt_timeout", &Config::PromptTimeout},
    {"notify_desktop", &Config::NotifyDesktop},
    {"notify_sweeps", &Config::NotifySweeps},
    {"notify_min_severity", &Config::NotifyMinSeverity},
    {"webhook_url", &Config::WebhookURL},
    {"webhook_min_severity", &Config::WebhookMinSeverity},
    {"block_c2", &Config::BlockC2},
    {"ioc_update", &Config::IOCUpdate},
    {"ioc_update_url", &Config::IOCUpdateURL},
    {"report_keep", &Config::ReportKeep},
    {"journal", &Config::Journal},
    {"journal_min_severity", &Config::JournalMinSeverity},
    {"journal_keep_mb", &Config::JournalKeepMB},
    {"journal_keep_days", &Config::JournalKeepDays},
    {"quarantine_keep_days", &Config::QuarantineKeepDays},
    {"quarantine_keep_mb", &Config::QuarantineKeepMB},
    {"clone_keep_days", &Config::CloneKeepDays},
    {"clone_keep_mb", &Config::CloneKeepMB},
    {"auto_update", &Config::AutoUpdate},
    {"update_channel", &Config::UpdateChannel},
    {"update_interval", &Config::UpdateInterval},
    {"update_api_url", &Config::UpdateAPIURL},
    {"notify_mode", &Config::NotifyMode},
    {"managed_by", &Config::ManagedBy},
    {"app_path", &Config::AppPath},
    {"deps_online", &Config::DepsOnline},
};

// Simple case folding onto the lower-case ASCII key names: besides A-Z only the long s
// (U+017F) and the Kelvin sign (U+212A) fold to ASCII letters.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x17F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

bool keyMatches(std::string_view got, std::string_view key) {
  size_t i = 0, k = 0;
  while (i < got.size() && k < key.size()) {
    auto r = utf8::Decode(got, i);
    if (foldRune(r.r) != static_cast<char32_t>(key[k])) return false;
    i += r.size;
    ++k;
  }
  return i == got.size() && k == key.size();
}

const field* findField(std::string_view name) {
  for (const auto& f : kFields) {
    if (keyMatches(name, f.key)) return &f;
  }
  return nullptr;
}

// Stores one value; on a wrong kind the setting keeps its value.
Status store(Config& c, const field& f, const Json& v) {
  struct visitor {
    Config& c;
    const field& f;
    const Json& v;

    Status operator()(List Config::*m) const {
      if (v.is_null()) {
        (c.*m).clear();
        c.*(f.nullFlag) = true;
        return {};
      }
      if (!v.is_array()) return Fail(JsonKindError(f.key, "list of strings", v));
      List list;
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(JsonKindError(f.key, "list of strings", e));
        list.push_back(e.get<std::string>());
      }
      c.*m = std::move(list);
      c.*(f.nullFlag) = false;
      return {};
    }
    Status operator()(bool Config::*m) const {
      if (v.is_null()) return {};
      if (!v.is_boolean()) return Fail(JsonKindError(f.key, "bool", v));
      c.*m = v.get<bool>();
      return {};
    }
    Status operator()(int64_t Config::*m) const {
      if (v.is_null()) return {};
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        c.*m = v.get<int64_t>();
        return {};
      }
      if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
        c.*m = static_cast<int64_t>(v.get<uint64_t>());
        return {};
      }
      return Fail(JsonKindError(f.key, "integer", v));
    }
    Status operator()(std::string Config::*m) const {
      if (v.is_null()) return {};
      if (!v.is_string()) return Fail(JsonKindError(f.key, "string", v));
      c.*m = v.get<std::string>();
      return {};
    }
    Status operator()(std::optional<bool> Config::*m) const {
      if (v.is_null()) {
        (c.*m).reset();
        return {};
      }
      if (!v.is_boolean()) return Fail(JsonKindError(f.key, "bool", v));
      c.*m = v.get<bool>();
      return {};
    }
  };
  return std::visit(visitor{c, f, v}, f.member);
}

Json encodeValue(const Config& c, const field& f) {
  struct visitor {
    const Config& c;
    const field& f;
    Json operator()(List Config::*m) const {
      if ((c.*m).empty() && c.*(f.nullFlag)) return nullptr;
      Json a = Json::array();
      for (const auto& s : c.*m) a.push_back(s);
      return a;
    }
    Json operator()(bool Config::*m) const { return c.*m; }
    Json operator()(int64_t Config::*m) const { return c.*m; }
    Json operator()(std::string Config::*m) const { return c.*m; }
    Json operator()(std::optional<bool> Config::*m) const { return *(c.*m); }
  };
  return std::visit(visitor{c, f}, f.member);
}

bool isSet(const Config& c, const field& f) {
  if (auto* m = std::get_if<std::optional<bool> Config::*>(&f.member)) {
    return (c.**m).has_value();
  }
  return true;
}

// Creates dir and its missing parents with mode 0700.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir " + dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir " + dir, err));
  }
  return {};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The whole file; ENOENT is reported as such so the caller can tell "missing" apart.
Result<std::string> readFile(const std::string& path, int& errnum) {
  errnum = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errnum = errno;
    return Fail(SysError("open " + path, errnum));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      ::close(fd);
      return Fail(SysError("read " + path, errnum));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Status Decode(std::string_view text, Config& c) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object())
    return Fail(Errorf("json: cannot read {} into Config", JsonKindName(*doc)));
  Status first;
  for (const auto& [name, value] : doc->items()) {
    const field* f = findField(name);
    if (f == nullptr) continue;
    if (auto st = store(c, *f, value); !st && first) first = st;
  }
  return first;
}

std::string Encode(const Config& c) {
  Json j = Json::object();
  for (const auto& f : kFields) {
    if (isSet(c, f)) j[std::string(f.key)] = encodeValue(c, f);
  }
  return DumpJson(j, {.indent = 2, .escapeHtml = true});
}

std::pair<Config, Status> Read(const std::string& dir) {
  Config c;
  int errnum = 0;
  auto data = readFile(joinPath(dir, kFileName), errnum);
  if (!data) {
    if (errnum == ENOENT) return {c, {}};
    return {c, Fail(data.error())};
  }
  auto st = Decode(*data, c);
  return {c, st};
}

std::pair<std::string, Status> Config::Save(const std::string& dir) const {
  if (auto st = mkdirAll(dir); !st) return {"", st};
  std::string path = joinPath(dir, kFileName);
  auto st = atomicfile::WriteMode(path, Encode(*this), 0600);
  return {path, st};
}

std::vector<std::string> Config::Roots(
    const std::function<std::vector<std::string>()>& defaults) const {
  std::vector<std::string> candidates;
  if (!ScanRoots.empty()) {
    for (const auto& r : ScanRoots) candidates.push_back(helpers::expand(r));
  } else if (defaults) {
    candidates = defaults();
  }
  std::vector<std::string> out;
  for (auto& p : candidates) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

bool Config::SweepNotes() const {
  if (NotifyMode == "all") return true;
  if (NotifyMode == "problems") return false;
  return NotifySweeps;
}

}  // namespace qv::config
