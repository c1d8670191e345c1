#pragma once

// A spinner: frames advanced by its own tick messages.

#include <chrono>
#include <string>
#include <vector>

#include "termui/termui.h"

namespace qv::termui {

struct SpinnerTick {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);
  // The tick that moves it on; each answer to a tick asks for the next.
  Cmd Tick() const;
  // Moves to the next frame on its own tick; other messages change nothing.
  Cmd Update(const Msg& msg);
  const std::string& View() const { return frames_[frame_]; }

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace qv::termui
