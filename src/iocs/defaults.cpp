#include "iocs/defaults.h"

namespace qv::iocs {

// Download-and-run commands; matched without regard to case.
const std::vector<std::string>& DefaultDownloadExec() {
  static const std::vector<std::string> v{
      R"re(\b(curl|wget)\b[^|;&\r\n]{0,300}\|\s*(sudo\s+)?(sh|bash|zsh|dash|ksh)\b)re",
      R"re(\b(curl|wget)\b[^|;&\r\n]{0,300}\|\s*(sudo\s+)?(node|python[0-9.]*|perl|ruby|php)\b)re",
      R"re(\b(sh|bash|zsh)\s+-c\s+["']?\$\(\s*(curl|wget)\b)re",
      R"re(\b(iwr|irm|invoke-webrequest|invoke-restmethod|downloadstring|downloadfile|net\.webclient)\b[^\r\n]{0,300}\b(iex|invoke-expression)\b)re",
      R"re(\b(iex|invoke-expression)\b[^\r\n]{0,60}\b(iwr|irm|invoke-webrequest|invoke-restmethod|net\.webclient)\b)re",
      R"re(\bpowershell(\.exe)?\b[^\r\n]{0,120}\s-(e|ec|en|enc|encodedcommand)\s+[A-Za-z0-9+/=]{24,})re",
      R"re(\bnode(\.exe)?\s+(-e|--eval|-p)\b[^\r\n]{0,600}(atob\(|base64|eval\(|function\(|https?://|child_process))re",
      R"re(\bpython[0-9.]*\s+-c\b[^\r\n]{0,600}(b64decode|exec\(|urlopen|urllib|requests\.get))re",
      R"re(\b(curl|wget)\b[^\r\n]{0,300}\s(-o|-O|--output)[\s=]+\S+[^\r\n]{0,120}(&&|;)\s*(chmod\s+\+x|\./|sh\b|bash\b|node\b|python))re",
      R"re(\bbase64\s+(-d|--decode|-D)\b[^\r\n]{0,120}\|\s*(sh|bash|zsh)\b)re",
      R"re(\bcertutil(\.exe)?\b[^\r\n]{0,120}-urlcache)re",
      R"re(\bmshta(\.exe)?\s+["']?https?://)re",
      R"re(\bbitsadmin(\.exe)?\b[^\r\n]{0,80}/transfer\b)re",
  };
  return v;
}

// Code that runs code; case-sensitive.
const std::vector<std::string>& DefaultExecSink() {
  static const std::vector<std::string> v{
      R"re(\beval\s*\()re",
      R"re(\bFunction\s*\()re",
      R"re(child_process)re",
      R"re(\brequire\s*\()re",
      R"re(\b(exec|execSync|spawn|spawnSync)\s*\()re",
      R"re(\batob\s*\()re",
      R"re(Buffer\.from\s*\([^)]{0,200}base64)re",
      R"re(\bimport\s*\()re",
      R"re(os\.system\s*\()re",
      R"re(\bsubprocess\b)re",
      R"re(\bshell_exec\b)re",
      R"re(\brequire\s*[,)\]])re",
  };
  return v;
}

// AI command-line tools started with their safeguards off; matched without regard to case.
const std::vector<std::string>& DefaultAICLIAbuse() {
  static const std::vector<std::string> v{
      R"re(\b(claude|gemini|codex|qwen|aider|amp|cursor-agent)\b[^\r\n|;&]{0,160}(--dangerously-skip-permissions|--yolo|--trust-all-tools|--dangerously-bypass-approvals-and-sandbox|--allow-dangerously-skip-permissions)\b)re",
      R"re(\b(gemini|qwen)\b[^\r\n|;&]{0,160}\s-y\b)re",
      R"re(\bcodex\b[^\r\n|;&]{0,160}--full-auto\b)re",
      R"re(\bclaude\b[^\r\n|;&]{0,160}--permission-mode\s+(bypassPermissions|acceptEdits)\b)re",
  };
  return v;
}

// Files of the self-replicating npm worm: its two payloads, its tool cache and its workflows.
const std::vector<std::string>& DefaultWormFiles() {
  static const std::vector<std::string> v{
      R"re(setup_bun.js)re",    R"re(bun_environment.js)re",
      R"re(.truffler-cache)re", R"re(shai-hulud-workflow.yml)re",
      R"re(discussion.yaml)re",
  };
  return v;
}

// A global keystroke listener together with a desktop screenshot package.
const std::vector<std::vector<std::string>>& DefaultSuspiciousDepSets() {
  static const std::vector<std::vector<std::string>> v{
      {"node-global-key-listener", "screenshot-desktop"},
  };
  return v;
}

// Repositories that worms create in a victim's account to publish stolen data.
const std::vector<std::string>& DefaultExfilRepoNames() {
  static const std::vector<std::string> v{
      R"re(s1ngularity-repository*)re",
      R"re(shai-hulud*)re",
      R"re(sha1-hulud*)re",
  };
  return v;
}

}  // namespace qv::iocs
