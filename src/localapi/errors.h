#pragma once

#include "base/error.h"

namespace qv::localapi {

// Errors that travel over the local API as codes; both ends compare by identity. Not
// found is the shared qv::ErrNotFound, so a missing file reads the same everywhere.
using qv::ErrNotFound;
inline constexpr Sentinel ErrInvalid{"invalid request"};
inline constexpr Sentinel ErrDeclined{"declined"};
inline constexpr Sentinel ErrNoDisplay{"no display available"};
inline constexpr Sentinel ErrBusy{"another confirmation is open; try again shortly"};
inline constexpr Sentinel ErrPaused{"protection is paused"};
inline constexpr Sentinel ErrAlreadyRunning{"already running"};
// These two are kinds of not found: made through MakeError, they read
// "not found: file holds passwords or tokens"; IsNotFound counts them as not found.
inline constexpr Sentinel ErrSecretFile{"file holds passwords or tokens"};
inline constexpr Sentinel ErrNotThisRun{"alert is from before the guard last started"};

// The transport's own errors; they never reach a reply.
inline constexpr Sentinel ErrAnotherGuard{"another guard is serving the local API"};
inline constexpr Sentinel ErrNotOwner{"local API pipe is served by another user"};

// The error a sentinel stands for, with the not-found wrapping of the two above.
Error MakeError(const Sentinel& s);

// True for ErrNotFound and for its two kinds above.
bool IsNotFound(const Error& e);

}  // namespace qv::localapi
