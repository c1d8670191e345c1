#pragma once

// npm's registry settings as the npm-family readers need them: the settings chain of a
// project folder, the registry of each scope, and the two rules that keep packages
// from counting as public when the settings leave doubt.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

// Stands for a registry that is configured but whose host cannot be known; no host
// can equal it.
inline constexpr std::string_view kUnresolved{"\0unresolved", 11};

// npm's own registry host and Yarn's mirror of it.
inline constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
inline constexpr std::string_view kYarnRegistryHost = "registry.yarnpkg.com";
bool isPublicNpmHost(std::string_view host);  // exact, after lowering

using SettingPair = std::pair<std::string, std::string>;
using Registries = std::map<std::string, std::string>;  // scope ("" = default) -> host

struct SourceHost {
  deps::Source Source = deps::Source::Unknown;
  std::string Registry;
};

struct NpmrcPaths {
  std::string Global;  // may be empty
  std::string User;    // may be empty
  std::string Project;
};

std::map<std::string, std::string> npmEnv();
std::vector<SettingPair> npmrcLines(const std::string& path);
std::string npmGlobalConfig(const std::map<std::string, std::string>& env,
                            const std::string& userPath);
NpmrcPaths npmrcPaths(const std::string& folder, const std::map<std::string, std::string>& env);
std::vector<SettingPair> npmrcPairs(const std::string& folder);
Registries npmRegistries(const std::string& folder);
bool isPublicLoginKey(std::string_view key);
bool npmLogin(const std::string& folder);
bool npmrcUnreadable(const std::string& folder);
void hideIfNpmrcUnreadable(std::vector<Package>& pkgs, const std::string& folder);
void hideScopedIfLogin(std::vector<Package>& pkgs, bool login);
std::string scopeOf(std::string_view name);
SourceHost configuredSource(const Registries& regs, std::string_view name);
SourceHost npmSource(std::string_view address);

// npmSource for many addresses that share a few origins: the answer depends only on the
// address up to the end of its host (and the character there), once the rest holds no
// control character or space, so each origin is classified once. The addresses must
// outlive the cache.
class npmSourceCache {
 public:
  SourceHost Of(std::string_view address);

 private:
  std::vector<std::pair<std::string_view, SourceHost>> known_;
};
SourceHost hostSource(std::string_view host);

// The two safety rules every npm-family reader ends with, for the lockfile's folder.
void applyNpmSafetyRules(std::vector<Package>& pkgs, const std::string& folder, bool login);

}  // namespace qv::deps
