#pragma once

#include "base/error.h"
#include "remediate/remediate.h"

namespace qv::ghauth {

// The cancellation the sign-in waits on (Ctrl-C).
using Context = remediate::Context;
inline constexpr Sentinel ErrCanceled{"context canceled"};

}  // namespace qv::ghauth
