#include "base/path.h"
#include "guard/guard.h"
#include "localapi/errors.h"

namespace qv::guard {

namespace {
// Longest finding key the local API accepts.
constexpr size_t kMaxKeyBytes = 8192;
}  // namespace

reviewed::Store& Guard::reviewStore() {
  if (!reviewed_) {
    reviewed_ = std::make_unique<reviewed::Store>(JoinPath(stateDir_, "reviewed.json"));
    // Marks dated ahead are judged by the guard's own clock.
    reviewed_->Now = [this] { return Now(); };
  }
  return *reviewed_;
}

Result<int> Guard::MarkReviewed(const std::vector<std::string>& keys, bool all) {
  if ((keys.empty() && !all) || keys.size() > reviewed::kMaxMarks) {
    return Fail(localapi::ErrInvalid);
  }
  for (const auto& k : keys) {
    if (k.empty() || k.size() > kMaxKeyBytes) return Fail(localapi::ErrInvalid);
  }
  reviewed::Store& store = reviewStore();
  std::vector<std::string> mark = keys;
  if (all) {
    for (const auto& item : reviewed::OpenItems(DataDir, Notifier.AlertsPath(), store.Load())) {
      mark.push_back(item.Key);
    }
  }
  auto [count, st] = store.Mark(mark, Now());
  if (!st) {
    Log("reviewed: not saved: " + st.error().Text());
    return Fail(st.error());
  }
  Log(fmt::format("reviewed: {} marked (all={}) via local API", count, all ? "true" : "false"));
  if (count > 0) {
    reviewed::Record(&J, "app", mark);
    if (Events != nullptr) {
      Events->Publish("status");
      Events->Publish("activity.updated");
    }
  }
  return count;
}

}  // namespace qv::guard
