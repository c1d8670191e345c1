#include "findings/threat_name.h"

#include <map>
#include <string_view>

#include "base/utf8.h"

namespace qv::findings {

namespace {

const std::map<std::string, std::string, std::less<>>& threatNames() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"config_injection", "Trojan:JS/PolinRider.ConfigInject"},
      {"xor_key", "Trojan:JS/PolinRider.ConfigInject"},
      {"entry_hook", "Trojan:JS/PolinRider.EntryHook"},
      {"fake_font_loader", "Trojan:JS/PolinRider.FakeFont"},
      {"disguised_payload", "Trojan:JS/PolinRider.Disguised"},
      {"vscode_autorun", "Trojan:Script/PolinRider.TaskJacker"},
      {"propagation_script", "Trojan:BAT/PolinRider.AutoPush"},
      {"blockchain_c2", "Trojan:JS/PolinRider.DeadDrop"},
      {"blockchain_loader", "Trojan:Python/PolinRider.DeadDrop"},
      {"c2_reference", "Trojan:JS/PolinRider.C2"},
      {"telegram_exfil", "Trojan:JS/OmniStealer.Exfil"},
      {"git_hook", "Trojan:Script/PolinRider.GitHook"},
      {"compromised_package", "Trojan:JS/PolinRider.Package"},
      {"malicious_process", "Behavior:Node/PolinRider.Payload"},
      {"hidden_node", "Behavior:Node/PolinRider.HiddenShell"},
      {"c2_connection", "Behavior:Net/PolinRider.C2"},
      {"rat_footprint", "Backdoor:JS/RuntimeDevLink"},
      {"stage4_runtime", "Backdoor:JS/RuntimeDevLink"},
      {"editor_injection", "Trojan:JS/PolinRider.EditorInject"},
      {"gitignore_tampering", "Trojan:Script/PolinRider.Hide"},
      {"autorun_task", "Trojan:Script/Generic.AutoRun"},
      {"download_exec", "Trojan:Script/Generic.Downloader"},
      {"install_script", "Trojan:Script/Generic.Downloader"},
      {"hidden_code", "Trojan:JS/Generic.HiddenCode"},
      {"obfuscated_code", "Trojan:JS/Generic.Obfuscated"},
      {"invisible_code", "Trojan:JS/GlassWorm.Invisible"},
      {"malicious_package", "Trojan:Script/Generic.MaliciousPackage"},
      {"dependency_confusion", "Suspicious:Script/Generic.DependencyConfusion"},
      {"shai_hulud", "Worm:JS/ShaiHulud"},
      {"agent_config", "Trojan:Script/Generic.AgentHook"},
      {"ci_workflow", "Trojan:Script/Generic.CIWorkflow"},
      {"ai_cli_abuse", "Trojan:Script/Generic.AIAbuse"},
      {"interview_dropper", "Trojan:JS/ContagiousInterview.Spy"},
      {"history_payload", "Trojan:JS/PolinRider.History"},
      {"payload_companions", "Trojan:JS/PolinRider.Companion"},
      {"php_node_exec", "Trojan:PHP/PolinRider.NodeExec"},
      {"stage4_python", "Backdoor:Python/PolinRider.Stage4"},
      {"known_malicious_file", "Trojan:Script/Generic.KnownSample"},
      {"lifecycle_script", "Trojan:Script/Generic.InstallHook"},
      {"shell_injection", "Trojan:Script/Generic.ShellRC"},
      {"hosts_tampering", "Trojan:Script/Generic.HostsHijack"},
      {"file_anomaly", "Suspicious:JS/Generic.LongLine"},
      {"forged_timestamp", "Suspicious:Git/Generic.Backdated"},
      {"git_tampering", "Suspicious:Git/Generic.Rewrite"},
      {"credential_exposure", "Risk:File/Secrets.Exposed"},
      {"history_incomplete", "Notice:Check.Incomplete"},
      {"system_check_incomplete", "Notice:Check.Incomplete"},
      {"scan_incomplete", "Notice:Check.Incomplete"},
  };
  return table;
}

// Names that only the campaign gives its start-up entries.
constexpr std::string_view kPersistenceKeywords[] = {"runtimedev", "vscodeupdater", "svchostupdate",
                                                     "microsoftclroptimization", "sstar_"};

// Lower-cases for matching against the ASCII keywords. Only runes whose lower case is
// ASCII can make a match, so besides A-Z just U+0130 (dotted capital I) and U+212A (Kelvin
// sign) need mapping; every other byte is kept as it is.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    auto r = utf8::Decode(s, i);
    if (r.r == 0x130) {
      out.push_back('i');
    } else if (r.r == 0x212A) {
      out.push_back('k');
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string ThreatName(const Finding& f) {
  if (f.Category.starts_with("persistence_")) {
    std::string text =
        f.Title + "\n" + f.Details + "\n" + f.Path + "\n" + f.Meta.SystemdUnit + "\n";
    for (size_t i = 0; i < f.Meta.Evidence.size(); ++i) {
      if (i > 0) text += "\n";
      text += f.Meta.Evidence[i];
    }
    text = lowerForMatch(text);
    for (auto k : kPersistenceKeywords) {
      if (text.find(k) != std::string::npos) return "Backdoor:Script/PolinRider.Persist";
    }
    return "Backdoor:Script/Generic.Persist";
  }
  const auto& table = threatNames();
  if (auto it = table.find(f.Category); it != table.end()) return it->second;
  return "Trojan:Script/Generic";
}

}  // namespace qv::findings
