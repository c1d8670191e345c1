#include "base/strings.h"
#include "service/service.h"

namespace qv::service {

std::vector<std::string> SplitPath(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= data.size()) {
    size_t semi = data.find(';', start);
    if (semi == std::string_view::npos) semi = data.size();
    if (semi > start) out.emplace_back(data.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

bool SamePath(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '\\') a.remove_suffix(1);
  while (!b.empty() && b.back() == '\\') b.remove_suffix(1);
  return EqualFoldAscii(a, b);
}

namespace {

// A missing value is written back as REG_EXPAND_SZ, like every kind but REG_SZ.
PathKind writeKind(const UserPath& v) {
  return v.present && v.kind == PathKind::String ? PathKind::String : PathKind::Expand;
}

}  // namespace

std::string AddUserPath(UserEnvironment* env, const std::string& folder, bool dryRun) {
  if (!env) return "could not read the user PATH: the registry cannot be reached";
  auto v = env->Read();
  if (!v) return "could not read the user PATH: " + v.error().Text();
  auto entries = SplitPath(v->data);
  for (const auto& e : entries) {
    if (SamePath(e, folder)) return folder + " is on your user PATH";
  }
  if (dryRun) return "would add " + folder + " to your user PATH";
  entries.push_back(folder);
  if (auto w = env->Write(Join(entries, ";"), writeKind(*v)); !w) {
    return "could not update the user PATH: " + w.error().Text();
  }
  env->Broadcast();
  return "added " + folder + " to your user PATH (open a new terminal to use 'quorvalith')";
}

std::string RemoveUserPath(UserEnvironment* env, const std::string& folder) {
  if (!env) return "";
  auto v = env->Read();
  if (!v) return "could not read the user PATH: " + v.error().Text();
  auto entries = SplitPath(v->data);
  std::vector<std::string> kept;
  for (const auto& e : entries) {
    if (!SamePath(e, folder)) kept.push_back(e);
  }
  if (kept.size() == entries.size()) return "";
  if (auto w = env->Write(Join(kept, ";"), writeKind(*v)); !w) {
    return "could not update the user PATH: " + w.error().Text();
  }
  env->Broadcast();
  return "removed " + folder + " from your user PATH";
}

}  // namespace qv::service
