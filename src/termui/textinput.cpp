#include "termui/textinput.h"

#include <algorithm>
#include <atomic>

#include "base/utf8.h"
#include "termui/text.h"

namespace qv::termui {

namespace {

std::atomic<int> nextID{1};

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r < 0xa0); }
bool isSpace(char32_t r) { return r == ' '; }

}  // namespace

TextInput::TextInput() : id_(nextID++) {}

Cmd TextInput::Focus() {
  focus_ = true;
  cursorOn_ = true;
  return blink();
}

void TextInput::Blur() {
  focus_ = false;
  ++tag_;  // a pending blink is dropped
}

std::string TextInput::Value() const {
  std::string out;
  for (char32_t r : value_) utf8::Append(out, r);
  return out;
}

void TextInput::SetValue(std::string_view v) {
  value_.clear();
  pos_ = 0;
  insert(v);
}

Cmd TextInput::blink() {
  ++tag_;
  const BlinkMsg b{id_, tag_};
  return Cmd::Tick(BlinkEvery, [b] { return Msg(b); });
}

// Typed or pasted text; control characters (line ends of a paste included) are dropped.
void TextInput::insert(std::string_view text) {
  std::u32string add;
  for (size_t i = 0; i < text.size();) {
    const auto r = utf8::Decode(text, i);
    i += static_cast<size_t>(r.size);
    if (!isControl(r.r)) add.push_back(r.r);
  }
  value_.insert(pos_, add);
  pos_ += add.size();
}

bool TextInput::edit(const Key& k) {
  const std::string name = k.String();
  auto wordLeft = [&] {
    size_t p = pos_;
    while (p > 0 && isSpace(value_[p - 1])) --p;
    while (p > 0 && !isSpace(value_[p - 1])) --p;
    return p;
  };
  auto wordRight = [&] {
    size_t p = pos_;
    while (p < value_.size() && isSpace(value_[p])) ++p;
    while (p < value_.size() && !isSpace(value_[p])) ++p;
    return p;
  };
  if (k.type == KeyType::Runes && !k.alt) {
    insert(k.text);
  } else if (name == "backspace" || name == "ctrl+h") {
    if (pos_ > 0) value_.erase(--pos_, 1);
  } else if (name == "delete" || name == "ctrl+d") {
    if (pos_ < value_.size()) value_.erase(pos_, 1);
  } else if (name == "left" || name == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (name == "right" || name == "ctrl+f") {
    if (pos_ < value_.size()) ++pos_;
  } else if (name == "home" || name == "ctrl+a") {
    pos_ = 0;
  } else if (name == "end" || name == "ctrl+e") {
    pos_ = value_.size();
  } else if (name == "ctrl+u") {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (name == "ctrl+k") {
    value_.erase(pos_);
  } else if (name == "ctrl+w" || name == "alt+backspace") {
    const size_t p = wordLeft();
    value_.erase(p, pos_ - p);
    pos_ = p;
  } else if (name == "alt+delete" || name == "alt+d") {
    value_.erase(pos_, wordRight() - pos_);
  } else if (name == "alt+left" || name == "ctrl+left" || name == "alt+b") {
    pos_ = wordLeft();
  } else if (name == "alt+right" || name == "ctrl+right" || name == "alt+f") {
    pos_ = wordRight();
  } else {
    return false;
  }
  return true;
}

Cmd TextInput::Update(const Msg& msg) {
  if (const auto* b = std::any_cast<BlinkMsg>(&msg)) {
    if (!focus_ || b->id != id_ || b->tag != tag_) return {};
    cursorOn_ = !cursorOn_;
    return blink();
  }
  const auto* k = std::any_cast<KeyMsg>(&msg);
  if (k == nullptr || !focus_) return {};
  if (!edit(k->key)) return {};
  // The cursor shows at once after a key and blinks again from there.
  cursorOn_ = true;
  return blink();
}

std::string TextInput::shown(size_t i) const {
  std::string s;
  utf8::Append(s, Mask != 0 ? Mask : value_[i]);
  return s;
}

std::string TextInput::View(int width) const {
  static const std::string cursorOn = Style().Reverse().Sequence();
  const bool showCursor = focus_ && cursorOn_;
  auto cursor = [&](const std::string& ch) {
    return showCursor ? cursorOn + ch + std::string(kReset) : ch;
  };
  std::string out = Prompt;
  const int avail = std::max(1, width - Width(Prompt));

  if (value_.empty()) {
    if (Placeholder.empty()) return out + (focus_ ? cursor(" ") : "");
    std::string rest = Truncate(Placeholder, avail);
    std::string first;
    const auto r = utf8::Decode(rest, 0);
    first = rest.substr(0, static_cast<size_t>(r.size));
    rest = rest.substr(first.size());
    const Style faint = Style().Faint();
    return out + (focus_ ? cursor(first) : faint.Render(first)) + faint.Render(rest);
  }

  // A window of the value that holds the cursor, the cursor towards its right end.
  auto w = [&](size_t i) { return RuneWidth(Mask != 0 ? Mask : value_[i]); };
  const int atCursor = pos_ < value_.size() ? std::max(1, w(pos_)) : 1;
  size_t start = pos_;
  int used = atCursor;
  while (start > 0 && used + w(start - 1) <= avail) used += w(--start);
  size_t end = std::min(pos_ + 1, value_.size());
  while (end < value_.size() && used + w(end) <= avail) used += w(end++);
  for (size_t i = start; i < end; ++i) out += i == pos_ ? cursor(shown(i)) : shown(i);
  if (pos_ == value_.size() && focus_) out += cursor(" ");
  return out;
}

}  // namespace qv::termui
