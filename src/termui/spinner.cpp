#include "termui/spinner.h"

#include <atomic>

namespace qv::termui {

namespace {
std::atomic<int> nextID{1};
}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(nextID++) {
  if (frames_.empty()) frames_.emplace_back(" ");
}

Cmd Spinner::Tick() const {
  const SpinnerTick t{id_, tag_};
  return Cmd::Tick(interval_, [t] { return Msg(t); });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = std::any_cast<SpinnerTick>(&msg);
  // A tick of another spinner, or a stale one, would start a second chain of ticks.
  if (t == nullptr || t->id != id_ || t->tag != tag_) return {};
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  return Tick();
}

}  // namespace qv::termui
