#pragma once

// A single-line text field: prompt, placeholder, optional masked echo, focus with a
// blinking cursor, the usual editing keys and pasting.

#include <chrono>
#include <string>

#include "termui/style.h"
#include "termui/termui.h"

namespace qv::termui {

struct BlinkMsg {
  int id = 0;
  int tag = 0;
};

class TextInput {
 public:
  TextInput();

  std::string Prompt{};
  std::string Placeholder{};
  char32_t Mask = 0;  // shown for every character when set
  std::chrono::milliseconds BlinkEvery{530};

  // Takes the keys; the command starts the blinking.
  Cmd Focus();
  void Blur();
  bool Focused() const { return focus_; }
  std::string Value() const;
  void SetValue(std::string_view v);
  void Reset() { SetValue(""); }
  size_t Cursor() const { return pos_; }

  // Keys while focused, and its own blink messages.
  Cmd Update(const Msg& msg);
  // The prompt and as much of the value around the cursor as fits in width columns.
  std::string View(int width) const;

 private:
  Cmd blink();
  void insert(std::string_view text);
  bool edit(const Key& k);
  std::string shown(size_t i) const;

  std::u32string value_;
  size_t pos_ = 0;
  bool focus_ = false;
  bool cursorOn_ = true;
  int id_;
  int tag_ = 0;
};

}  // namespace qv::termui
