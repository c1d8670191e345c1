#pragma once

// Keys read from a terminal in raw mode: the bytes of one read() split into keys, CSI and
// SS3 sequences named, Alt as a leading ESC, and a bracketed paste as one key.

#include <string>
#include <string_view>
#include <vector>

namespace qv::termui {

enum class KeyType {
  Runes,  // typed characters (one per key) or a paste
  Ctrl,   // a control character other than those named below
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  F,        // function key; number in fn
  Unknown,  // a sequence with no name here
};

struct Key {
  KeyType type = KeyType::Unknown;
  std::string text{};  // the characters of Runes (UTF-8; invalid bytes as U+FFFD)
  char ctrl = 0;       // for Ctrl: the letter or sign after "ctrl+"
  int fn = 0;
  bool alt = false;
  bool ctrlMod = false;   // a ctrl modifier on a named key ("ctrl+up")
  bool shiftMod = false;  // a shift modifier on a named key ("shift+up")
  bool paste = false;

  // "ctrl+c", "enter", "esc", "up", "pgdown", " ", "q", "alt+b", "alt+up"; a paste is its
  // text in brackets, so pasted text never reads as a key.
  std::string String() const;
  bool operator==(const Key&) const = default;
};

struct Decoded {
  std::vector<Key> keys;
  size_t used = 0;  // bytes of the input the keys took
};

// Splits input into keys. Unless final, an incomplete sequence at the end (a lone ESC, a
// started CSI, UTF-8 or paste) is left unused so that the next read can complete it; with
// final everything is used: a lone ESC is the Escape key.
Decoded DecodeKeys(std::string_view in, bool final);

// Whether unused input is a paste still arriving (waited for longer than a lone ESC).
bool PasteStarted(std::string_view in);

}  // namespace qv::termui
