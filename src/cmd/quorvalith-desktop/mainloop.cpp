/*
 * Moves closures onto the default main context's thread and writes timestamped log lines.
 */
#include "mainloop.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace qv::desktopapp {

void OnMain(std::function<void()> fn) {
  // On the heap because it may run after this call has returned; the destroy notify frees it once
  // it has run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Log(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // One write per line, so lines of several threads do not mix.
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", local, line);
  std::fflush(stderr);
}

}  // namespace qv::desktopapp
