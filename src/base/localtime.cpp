/*
 * Renders a time in the local zone through strftime; a result that does not fit in buf comes back
 * empty.
 */
#include "base/localtime.h"

namespace qv {

std::string FormatLocal(std::time_t t, const char* pattern) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  return std::string(buf, std::strftime(buf, sizeof buf, pattern, &tm));
}

std::string FormatLocal(std::chrono::system_clock::time_point t, const char* pattern) {
  return FormatLocal(std::chrono::system_clock::to_time_t(t), pattern);
}

}  // namespace qv
