#pragma once

#include <chrono>
#include <string>

namespace qv {

// A duration in compact form: "10s", "1m30s", "1h0m0s", "500ms", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv
