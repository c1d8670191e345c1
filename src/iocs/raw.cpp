#include <functional>

#include "base/json.h"
#include "iocs/iocs.h"

namespace qv::iocs {

namespace {

using Strings = std::vector<std::string>;

Error typeError(std::string_view key, std::string_view want) {
  return Errorf("key \"{}\" must hold {}", key, want);
}

// A JSON null leaves a field as it is, as a missing key does.
Status readText(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(key, "a text"));
  out = v.get<std::string>();
  return {};
}

// Null and empty entries are left out: an empty indicator would occur in every text.
Status readTexts(const Json& v, std::string_view key, Strings& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(typeError(key, "an array of texts"));
  Strings list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) continue;
    if (!e.is_string()) return Fail(typeError(key, "an array of texts"));
    if (auto t = e.get<std::string>(); !t.empty()) list.push_back(std::move(t));
  }
  out = std::move(list);
  return {};
}

Status readTextMap(const Json& v, std::string_view key, std::map<std::string, Strings>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeError(key, "an object of text arrays"));
  std::map<std::string, Strings> m;
  for (const auto& [name, list] : v.items()) {
    Strings versions;
    if (auto s = readTexts(list, key, versions); !s) {
      return Fail(typeError(key, "an object of text arrays"));
    }
    m[name] = std::move(versions);
  }
  out = std::move(m);
  return {};
}

Status readTextSets(const Json& v, std::string_view key, std::vector<Strings>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(typeError(key, "an array of text arrays"));
  std::vector<Strings> sets;
  for (const auto& e : v) {
    Strings set;
    if (auto s = readTexts(e, key, set); !s) {
      return Fail(typeError(key, "an array of text arrays"));
    }
    // An empty set would be present in every project.
    if (!set.empty()) sets.push_back(std::move(set));
  }
  out = std::move(sets);
  return {};
}

Status readInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    out = v.get<int64_t>();
    return {};
  }
  return Fail(typeError(key, "an integer"));
}

}  // namespace

Result<Raw> DecodeRaw(std::string_view document) {
  auto parsed = ParseJson(document);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("the document is not a JSON object");
  Raw r;
  using Reader = std::function<Status(const Json&)>;
  auto text = [&r](std::string Raw::*f, std::string_view key) {
    return std::pair<std::string_view, Reader>(
        key, [&r, f, key](const Json& v) { return readText(v, key, r.*f); });
  };
  auto texts = [&r](Strings Raw::*f, std::string_view key) {
    return std::pair<std::string_view, Reader>(
        key, [&r, f, key](const Json& v) { return readTexts(v, key, r.*f); });
  };
  const std::pair<std::string_view, Reader> fields[] = {
      text(&Raw::Version, "version"),
      texts(&Raw::LiteralSignatures, "literal_signatures"),
      texts(&Raw::XorKeys, "xor_keys"),
      texts(&Raw::MarkerRegexes, "marker_regexes"),
      text(&Raw::HistoryPayloadRegex, "history_payload_regex"),
      texts(&Raw::BlockchainRPCHosts, "blockchain_rpc_hosts"),
      texts(&Raw::Wallets, "wallets"),
      texts(&Raw::MaliciousIPs, "malicious_ips"),
      texts(&Raw::MaliciousHosts, "malicious_hosts"),
      texts(&Raw::C2URLPaths, "c2_url_paths"),
      texts(&Raw::TelegramIndicators, "telegram_indicators"),
      texts(&Raw::FakeFontSHA256, "fake_font_sha256"),
      texts(&Raw::FakeFontNames, "fake_font_names"),
      texts(&Raw::ConfigFiles, "config_files"),
      texts(&Raw::EntryFiles, "entry_files"),
      texts(&Raw::PropagationScripts, "propagation_scripts"),
      texts(&Raw::GitignoreIOCs, "gitignore_iocs"),
      {"compromised_npm",
       [&r](const Json& v) { return readTextMap(v, "compromised_npm", r.CompromisedNPM); }},
      texts(&Raw::CompromisedGo, "compromised_go"),
      texts(&Raw::CompromisedPackagist, "compromised_packagist"),
      {"compromised_packagist_versions",
       [&r](const Json& v) {
         return readTextMap(v, "compromised_packagist_versions", r.CompromisedPackagistVersions);
       }},
      texts(&Raw::MaliciousFileSHA256, "malicious_file_sha256"),
      texts(&Raw::RATDirNames, "rat_dir_names"),
      texts(&Raw::RATServiceNames, "rat_service_names"),
      texts(&Raw::RATEnvKeys, "rat_env_keys"),
      texts(&Raw::RATFiles, "rat_files"),
      texts(&Raw::ProcessRegexes, "process_regexes"),
      texts(&Raw::ProcessKillRegexes, "process_kill_regexes"),
      texts(&Raw::ShellRegexes, "shell_regexes"),
      texts(&Raw::ScheduledTaskKeywords, "scheduled_task_keywords"),
      texts(&Raw::ScheduledTaskCritical, "scheduled_task_critical"),
      texts(&Raw::CIEvasionHostnames, "ci_evasion_hostnames"),
      texts(&Raw::TasksJSONLoaderKeywords, "tasks_json_loader_keywords"),
      texts(&Raw::DownloadExecRegexes, "download_exec_regexes"),
      texts(&Raw::ExecSinkRegexes, "exec_sink_regexes"),
      {"hidden_padding_min",
       [&r](const Json& v) { return readInt(v, "hidden_padding_min", r.HiddenPaddingMin); }},
      texts(&Raw::WormFiles, "worm_files"),
      texts(&Raw::AICLIAbuseRegexes, "ai_cli_abuse_regexes"),
      {"suspicious_dep_sets",
       [&r](const Json& v) { return readTextSets(v, "suspicious_dep_sets", r.SuspiciousDepSets); }},
      texts(&Raw::ExfilRepoNames, "exfil_repo_names"),
  };
  static_assert(sizeof(fields) / sizeof(fields[0]) == 40);
  for (const auto& [key, read] : fields) {
    auto it = j.find(std::string(key));
    if (it == j.end()) continue;
    if (auto s = read(*it); !s) return Fail(s.error());
  }
  return r;
}

}  // namespace qv::iocs
