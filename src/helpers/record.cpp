/*
 * Converts between a JSON object of paths and hashes and a list of pairs, and reads the recorded
 * paths back from the home folder; text that is not a JSON object gives an empty list, not an
 * error.
 */
#include "helpers/record.h"

#include "base/json.h"
#include "base/path.h"
#include "helpers/helpers.h"

namespace qv::helpers {

namespace {

constexpr int64_t kMaxRecord = 1024 * 1024;

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseRecord(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string()) continue;
    auto h = it.value().get<std::string>();
    // Upper-case digits fail too, and drop just this entry.
    if (h.size() != 64 || h.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    out.emplace_back(it.key(), h);
  }
  return out;
}

std::string EncodeRecord(const std::vector<std::pair<std::string, std::string>>& rec) {
  Json j = Json::object();
  // A path given twice keeps its last hash, as the object holds one value per key.
  for (const auto& [p, h] : rec) j[p] = h;
  return DumpJson(j, {.indent = 2}) + "\n";
}

std::vector<std::string> RecordedCopies(const std::string& dataDir) {
  std::vector<std::string> out;
  if (dataDir.empty()) return out;
  for (auto& [path, hash] : ParseRecord(ReadText(JoinPath(dataDir, kRecordFile), kMaxRecord))) {
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace qv::helpers
