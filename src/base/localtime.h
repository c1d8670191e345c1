#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace qv {

// t in the local time zone through a strftime pattern ("%Y-%m-%d %H:%M:%S").
std::string FormatLocal(std::time_t t, const char* pattern);
std::string FormatLocal(std::chrono::system_clock::time_point t, const char* pattern);

}  // namespace qv
