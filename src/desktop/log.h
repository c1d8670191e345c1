#pragma once

#include <functional>
#include <string>

namespace qv::desktop {

// Receives the app's diagnostic lines.
using LogFn = std::function<void(const std::string&)>;

}  // namespace qv::desktop
