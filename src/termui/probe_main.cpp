// A small full-screen program for the toolkit's tests: it shows the window size, the names
// of the last keys, and a text field; "q" ends it, "e" makes Update throw, "w" starts a
// command that never finishes.

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "termui/spinner.h"
#include "termui/termui.h"
#include "termui/text.h"
#include "termui/textinput.h"

namespace {

using namespace qv::termui;

class Probe : public Model {
 public:
  Probe() : spin_({"|", "/", "-", "\\"}, std::chrono::milliseconds(100)) {
    field_.Prompt = "field: ";
    field_.Mask = '*';
  }
  Cmd Init() override { return spin_.Tick(); }
  Cmd Update(const Msg& msg) override {
    if (const auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      w_ = w->width;
      h_ = w->height;
      ++sizes_;
      return {};
    }
    if (std::any_cast<SpinnerTick>(&msg)) {
      ++ticks_;
      return spin_.Update(msg);
    }
    if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
      const std::string name = k->key.String();
      keys_.push_back(k->key.paste ? fmt::format("paste({})", Width(k->key.text)) : name);
      if (keys_.size() > 6) keys_.pop_front();
      if (field_.Focused()) {
        if (name == "enter") {
          field_.Blur();
          return {};
        }
        return field_.Update(msg);
      }
      if (name == "q" || name == "ctrl+c") return Cmd::Quit();
      if (name == "e") throw std::runtime_error("asked to fail");
      if (name == "i") return field_.Focus();
      if (name == "w") {
        return Cmd::Run([] {
          std::this_thread::sleep_for(std::chrono::hours(1));
          return Msg();
        });
      }
      return {};
    }
    return field_.Update(msg);
  }
  std::string View() override {
    std::string keys;
    for (const auto& k : keys_) keys += "<" + k + ">";
    return fmt::format(
        "probe {}x{} sizes={} spinner={}\nkeys {}\n{}\n日本語 wide, e\u0301 combining, "
        "a long line that goes on past the edge of any narrow terminal window",
        w_, h_, sizes_, ticks_ > 0 ? "on" : "off", keys, field_.View(w_ > 0 ? w_ : 80));
  }

 private:
  Spinner spin_;
  TextInput field_;
  std::deque<std::string> keys_;
  int w_ = 0, h_ = 0, sizes_ = 0, ticks_ = 0;
};

}  // namespace

int main() {
  Probe p;
  Program prog(p);
  auto st = prog.Run();
  if (!st) {
    std::cout << "error: " << st.error().Text() << "\n";
    return 1;
  }
  std::cout << "bye, " << prog.Unfinished() << " unfinished\n" << std::flush;
  return 0;
}
