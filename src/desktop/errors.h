#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qv::desktop {

// The app's own failures that the sentences below single out. The console program the app
// carries is missing or foreign, or could not be replaced because it is running.
inline constexpr Sentinel ErrCLIMissing{"bundled quorvalith program not found"};
inline constexpr Sentinel ErrCLIInUse{"bundled quorvalith program is in use"};
// A network failure of the app's own requests. No reply of the guard carries it: the
// local API client reads the code "network" as an unknown one.
inline constexpr Sentinel ErrNetwork{"Please check your internet connection and try again."};

// The record of a failed install run of the console program: its last output lines (or a
// substitute) and the run's error, if any.
struct ErrInstallFailed {
  std::string Output;
  std::optional<Error> Err;
};
// "install failed: " followed by err's text, or by output without err; the error wraps err
// (so a sentinel inside it is still found) and carries the record.
Error InstallFailed(std::string output, std::optional<Error> err);

// The record of an operation refused because the app runs from a temporary place; the
// error's text is the message itself.
struct ErrTemporaryLocation {
  std::string Message;
};
Error TemporaryLocationError(std::string message);

// The one sentence the user sees for any failure of the app or of the guard's local API.
// The whole error chain is looked at and the first matching row wins: a temporary place
// (its own message), the helper program in use, missing, or failing to install, then the
// guard's refusals (declined, busy, no display, network, paused, not found); anything else
// is "Something went wrong. Please try again.".
std::string FriendlyError(const Error& e);

// The sentence for a failed file preview: the refusals of secret files and of alerts from
// an earlier run, and a file that cannot be shown, have words of their own; anything else
// reads as FriendlyError.
std::string FilePreviewError(const Error& e);

// The result of turning protection on for the front end: the sentence, empty on success,
// and the details shown on request (an install failure's output, else its error's text).
struct TurnOnResult {
  std::string Error;
  std::string Details;
};
TurnOnResult TurnOnOutcome(const qv::Status& result);
// {"error", "details"}
Json ToJson(const TurnOnResult& r);

}  // namespace qv::desktop
