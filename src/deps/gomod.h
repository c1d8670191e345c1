#pragma once

// Go modules: go.mod and go.sum, with the module-proxy policy that decides whether a
// module is fetched through the public proxy and checksum database.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deps/deps.h"
#include "platform/run.h"

namespace qv::deps {

inline constexpr std::string_view kGoProxyHost = "proxy.golang.org";
inline constexpr std::string_view kGoSumDB = "sum.golang.org";

struct goPolicy {
  bool proxyUnknown = false;                 // no module can be called public
  std::vector<std::string> privatePatterns;  // GOPRIVATE, GONOPROXY, GONOSUMDB
  std::set<std::string, std::less<>> local;  // built from folders or replaced by the workspace

  // True when a private pattern matches the module path or is malformed.
  bool matchesPrivate(std::string_view modulePath) const;
};

// How the settings query reaches the Go tool.
struct GoTool {
  // The path of "go" on the search path, or nothing.
  std::function<std::optional<std::string>()> lookGo;
  platform::Runner run;
};

// The real Go tool: a search of PATH (relative entries skipped) and the platform runner.
GoTool RealGoTool();

using goAnswers = std::map<std::string, std::string, std::less<>>;

// The Go settings of this process: the Go tool is asked at most once, and the policy
// built from the answers is kept for the life of the object.
class goSettings {
 public:
  explicit goSettings(GoTool tool) : tool_(std::move(tool)) {}

  // goEnvCommand: the answers of the Go tool, or none; asked on the first call only.
  const std::optional<goAnswers>& answers();
  // realGoEnv: the value of one setting and whether it could be determined.
  std::pair<std::string, bool> realGoEnv(std::string_view name);
  // loadGoPolicy: a copy of the policy, built on first use.
  goPolicy policy();

 private:
  GoTool tool_;
  std::once_flag askOnce_;
  std::optional<goAnswers> answers_;
  std::mutex mu_;
  std::optional<goPolicy> policy_;
  std::vector<std::string> policyRead_;  // the paths building the policy read
};

// The process-wide settings, made on first use with RealGoTool().
std::shared_ptr<goSettings> processGoSettings();

// Installs fresh process-wide settings asking the given tool, for its lifetime (tests).
class ScopedGoTool {
 public:
  explicit ScopedGoTool(GoTool tool);
  ~ScopedGoTool();
  ScopedGoTool(const ScopedGoTool&) = delete;
  ScopedGoTool& operator=(const ScopedGoTool&) = delete;

 private:
  std::shared_ptr<goSettings> saved_;
};

// The Go environment file's value for a name, and whether it could be determined.
std::pair<std::string, bool> goEnvFile(std::string_view name);
goPolicy readGoPolicy(goSettings& settings);
goPolicy goPolicyFor(const std::string& dir);

std::string findGoWork(const std::string& dir);
// Module paths the workspace builds locally or replaces, and whether it could be read.
std::pair<std::set<std::string, std::less<>>, bool> goWorkspace(const std::string& dir);
std::string goModulePath(const std::string& goModPath);
// The fields of a line, and whether its comment says "indirect".
std::pair<std::vector<std::string>, bool> goFields(std::string_view line);
bool isLocalPath(std::string_view target);

std::vector<Package> parseGoMod(std::string_view text, const goPolicy& policy);

}  // namespace qv::deps
