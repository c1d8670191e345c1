#include "termui/key.h"

#include <charconv>
#include <optional>

#include "base/utf8.h"

namespace qv::termui {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string_view baseName(KeyType t) {
  switch (t) {
    case KeyType::Enter:
      return "enter";
    case KeyType::Tab:
      return "tab";
    case KeyType::ShiftTab:
      return "shift+tab";
    case KeyType::Backspace:
      return "backspace";
    case KeyType::Delete:
      return "delete";
    case KeyType::Insert:
      return "insert";
    case KeyType::Esc:
      return "esc";
    case KeyType::Up:
      return "up";
    case KeyType::Down:
      return "down";
    case KeyType::Left:
      return "left";
    case KeyType::Right:
      return "right";
    case KeyType::Home:
      return "home";
    case KeyType::End:
      return "end";
    case KeyType::PgUp:
      return "pgup";
    case KeyType::PgDown:
      return "pgdown";
    default:
      return "unknown";
  }
}

Key named(KeyType t) {
  Key k;
  k.type = t;
  return k;
}

// A control byte as its key.
Key control(unsigned char b) {
  switch (b) {
    case 0x0d:
      return named(KeyType::Enter);
    case 0x09:
      return named(KeyType::Tab);
    case 0x7f:
      return named(KeyType::Backspace);
    case 0x1b:
      return named(KeyType::Esc);
    default:
      break;
  }
  Key k;
  k.type = KeyType::Ctrl;
  if (b == 0) {
    k.ctrl = '@';
  } else if (b <= 0x1a) {
    k.ctrl = static_cast<char>('a' + b - 1);
  } else {
    k.ctrl = "\\]^_"[b - 0x1c];
  }
  return k;
}

// Bytes a UTF-8 sequence starting with b needs; 1 for anything that cannot start one.
size_t utf8Length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Whether in[i..] is the start of a UTF-8 sequence cut by the end of the input.
bool cutRune(std::string_view in, size_t i) {
  const size_t need = utf8Length(static_cast<unsigned char>(in[i]));
  if (need == 1 || in.size() - i >= need) return false;
  for (size_t j = i + 1; j < in.size(); ++j) {
    if ((static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) return false;
  }
  return true;
}

void applyModifier(Key& k, int m) {
  if (m < 2) return;
  const int bits = m - 1;
  k.shiftMod = (bits & 1) != 0;
  k.alt = (bits & 2) != 0;
  k.ctrlMod = (bits & 4) != 0;
  if (k.type == KeyType::ShiftTab) k.shiftMod = false;
}

std::vector<int> params(std::string_view p) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    const size_t semi = p.find(';', start);
    const std::string_view part =
        p.substr(start, semi == std::string_view::npos ? p.npos : semi - start);
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

Key csi(std::string_view p, char final) {
  const auto ps = params(p);
  const int mod = ps.size() > 1 ? ps[1] : 0;
  Key k;
  switch (final) {
    case 'A':
      k = named(KeyType::Up);
      break;
    case 'B':
      k = named(KeyType::Down);
      break;
    case 'C':
      k = named(KeyType::Right);
      break;
    case 'D':
      k = named(KeyType::Left);
      break;
    case 'H':
      k = named(KeyType::Home);
      break;
    case 'F':
      k = named(KeyType::End);
      break;
    case 'Z':
      k = named(KeyType::ShiftTab);
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      k = named(KeyType::F);
      k.fn = final - 'P' + 1;
      break;
    case '~':
      switch (ps[0]) {
        case 1:
        case 7:
          k = named(KeyType::Home);
          break;
        case 2:
          k = named(KeyType::Insert);
          break;
        case 3:
          k = named(KeyType::Delete);
          break;
        case 4:
        case 8:
          k = named(KeyType::End);
          break;
        case 5:
          k = named(KeyType::PgUp);
          break;
        case 6:
          k = named(KeyType::PgDown);
          break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          k = named(KeyType::F);
          k.fn = ps[0] - 10;
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          k = named(KeyType::F);
          k.fn = ps[0] - 11;
          break;
        case 23:
        case 24:
          k = named(KeyType::F);
          k.fn = ps[0] - 12;
          break;
        default:
          return named(KeyType::Unknown);
      }
      break;
    default:
      return named(KeyType::Unknown);
  }
  applyModifier(k, mod);
  return k;
}

Key ss3(char c) {
  switch (c) {
    case 'A':
      return named(KeyType::Up);
    case 'B':
      return named(KeyType::Down);
    case 'C':
      return named(KeyType::Right);
    case 'D':
      return named(KeyType::Left);
    case 'H':
      return named(KeyType::Home);
    case 'F':
      return named(KeyType::End);
    case 'M':
      return named(KeyType::Enter);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': {
      Key k = named(KeyType::F);
      k.fn = c - 'P' + 1;
      return k;
    }
    default:
      return named(KeyType::Unknown);
  }
}

Key rune(std::string_view in, size_t i, size_t* len) {
  const auto r = utf8::Decode(in, i);
  Key k;
  k.type = KeyType::Runes;
  utf8::Append(k.text, r.r);
  *len = static_cast<size_t>(r.size);
  return k;
}

// The text of a paste with invalid UTF-8 replaced.
Key pasted(std::string_view body) {
  Key k;
  k.type = KeyType::Runes;
  k.paste = true;
  k.text = utf8::ToValid(body);
  return k;
}

}  // namespace

std::string Key::String() const {
  if (type == KeyType::Runes) {
    if (paste) return "[" + text + "]";
    return alt ? "alt+" + text : text;
  }
  std::string s;
  if (alt) s += "alt+";
  if (type == KeyType::Ctrl) return s + "ctrl+" + std::string(1, ctrl);
  if (ctrlMod) s += "ctrl+";
  if (shiftMod) s += "shift+";
  if (type == KeyType::F) return s + "f" + std::to_string(fn);
  return s + std::string(baseName(type));
}

bool PasteStarted(std::string_view in) { return in.starts_with(kPasteStart); }

Decoded DecodeKeys(std::string_view in, bool final) {
  Decoded d;
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b == static_cast<unsigned char>(kEsc)) {
      if (i + 1 == n) {
        if (!final) break;
        d.keys.push_back(named(KeyType::Esc));
        ++i;
        continue;
      }
      const char next = in[i + 1];
      if (next == '[') {
        if (in.substr(i).starts_with(kPasteStart) ||
            (!final && kPasteStart.starts_with(in.substr(i)))) {
          if (!in.substr(i).starts_with(kPasteStart)) break;  // the marker itself is cut
          const size_t body = i + kPasteStart.size();
          const size_t end = in.find(kPasteEnd, body);
          if (end == std::string_view::npos) {
            if (!final) break;
            d.keys.push_back(pasted(in.substr(body)));
            i = n;
            continue;
          }
          d.keys.push_back(pasted(in.substr(body, end - body)));
          i = end + kPasteEnd.size();
          continue;
        }
        size_t j = i + 2;
        while (j < n && static_cast<unsigned char>(in[j]) >= 0x20 &&
               static_cast<unsigned char>(in[j]) <= 0x3f) {
          ++j;
        }
        if (j == n) {
          if (!final) break;
          d.keys.push_back(named(KeyType::Unknown));
          i = n;
          continue;
        }
        const auto f = static_cast<unsigned char>(in[j]);
        if (f >= 0x40 && f <= 0x7e) {
          d.keys.push_back(csi(in.substr(i + 2, j - i - 2), static_cast<char>(f)));
        } else {
          d.keys.push_back(named(KeyType::Unknown));
        }
        i = j + 1;
        continue;
      }
      if (next == 'O') {
        if (i + 2 == n) {
          if (!final) break;
          Key k;
          k.type = KeyType::Runes;
          k.text = "O";
          k.alt = true;
          d.keys.push_back(k);
          i = n;
          continue;
        }
        d.keys.push_back(ss3(in[i + 2]));
        i += 3;
        continue;
      }
      if (next == kEsc) {
        d.keys.push_back(named(KeyType::Esc));
        ++i;
        continue;
      }
      // Alt and the key after it.
      const auto nb = static_cast<unsigned char>(next);
      if (nb < 0x20 || nb == 0x7f) {
        Key k = control(nb);
        k.alt = true;
        d.keys.push_back(k);
        i += 2;
        continue;
      }
      if (!final && cutRune(in, i + 1)) break;
      size_t len = 0;
      Key k = rune(in, i + 1, &len);
      k.alt = true;
      d.keys.push_back(k);
      i += 1 + len;
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      d.keys.push_back(control(b));
      ++i;
      continue;
    }
    if (!final && cutRune(in, i)) break;
    size_t len = 0;
    d.keys.push_back(rune(in, i, &len));
    i += len;
  }
  d.used = i;
  return d;
}

}  // namespace qv::termui
