/*
 * Turns failures into the sentences the user sees. The two builders attach a record to an error,
 * and FriendlyError and TurnOnOutcome later find that record by its type, not by the error's text.
 * FilePreviewError answers the file cases first and leaves the rest to FriendlyError.
 */
#include "desktop/errors.h"

#include "base/strings.h"
#include "localapi/errors.h"

namespace qv::desktop {

namespace la = localapi;

Error InstallFailed(std::string output, std::optional<Error> err) {
  // The text is built first, because the record below moves output and err away.
  Error e = err ? Error("install failed", *err) : Error("install failed: " + output);
  e.SetRecord(ErrInstallFailed{std::move(output), std::move(err)});
  return e;
}

Error TemporaryLocationError(std::string message) {
  Error e(message);
  e.SetRecord(ErrTemporaryLocation{std::move(message)});
  return e;
}

// The first match wins, so the order matters for an error that fits several kinds. One that fits
// none gets the general sentence, and its own text is not shown.
std::string FriendlyError(const Error& e) {
  if (const auto* loc = As<ErrTemporaryLocation>(e)) return loc->Message;
  if (e.Is(ErrCLIInUse)) {
    return "QuorValith couldn't update its helper program because it is in use. Restart your "
           "device, then open QuorValith again.";
  }
  if (e.Is(ErrCLIMissing))
    return "QuorValith's helper program is missing. Please reinstall the app.";
  if (As<ErrInstallFailed>(e) != nullptr) {
    return "QuorValith couldn't turn on protection. Show details for more.";
  }
  if (e.Is(la::ErrDeclined)) return "You chose not to go ahead.";
  if (e.Is(la::ErrBusy)) return "Another QuorValith question is open. Answer it first.";
  if (e.Is(la::ErrNoDisplay)) {
    return "QuorValith couldn't show its confirmation window. Please try again.";
  }
  if (e.Is(ErrNetwork)) return std::string(ErrNetwork.text);
  if (e.Is(la::ErrPaused)) return "Protection is paused. Resume it first.";
  if (la::IsNotFound(e)) return "That item is no longer there.";
  return "Something went wrong. Please try again.";
}

std::string FilePreviewError(const Error& e) {
  if (e.Is(la::ErrSecretFile)) {
    return "QuorValith doesn't show files that contain passwords or tokens.";
  }
  if (e.Is(la::ErrNotThisRun)) {
    return "This alert is from before QuorValith last restarted, so its file can't be shown here.";
  }
  // Caught before the fallback, which would describe a missing item in general terms.
  if (la::IsNotFound(e) || e.Is(la::ErrInvalid)) {
    return "QuorValith can't show this file. It may have been moved or removed.";
  }
  return FriendlyError(e);
}

TurnOnResult TurnOnOutcome(const qv::Status& result) {
  if (result) return {};
  TurnOnResult r;
  r.Error = FriendlyError(result.error());
  if (const auto* failed = As<ErrInstallFailed>(result.error())) {
    // Output of only white space counts as none: with "\n" the details are the cause's text, if
    // there is one. Other output is kept untrimmed.
    if (!TrimAsciiSpace(failed->Output).empty()) {
      r.Details = failed->Output;
    } else if (failed->Err) {
      r.Details = failed->Err->Text();
    }
  }
  return r;
}

Json ToJson(const TurnOnResult& r) { return Json{{"error", r.Error}, {"details", r.Details}}; }

}  // namespace qv::desktop
