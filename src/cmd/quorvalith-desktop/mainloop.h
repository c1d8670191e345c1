#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <string>

namespace qv::desktopapp {

// Runs fn on the thread that owns the default main context (GTK's), at once when called
// there, otherwise from the loop's next iteration.
void OnMain(std::function<void()> fn);

// Runs fn on the GTK thread and waits for its value. Never call it from that thread with a
// loop that is not running.
template <typename T>
T OnMainWait(std::function<T()> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  OnMain([p, fn = std::move(fn)] { p->set_value(fn()); });
  return f.get();
}

// A line for the app's log (standard error, with the local date and time first).
void Log(const std::string& line);

// Frees what GLib allocated.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

}  // namespace qv::desktopapp
