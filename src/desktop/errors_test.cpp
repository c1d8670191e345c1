/*
 * Checks how an error chain becomes the texts a user reads. One table runs every error through
 * both FriendlyError and FilePreviewError, so the rows show where the two agree and where the
 * preview has its own wording. Guard refusals go through the client's decoder instead of being
 * built by hand, which ties the expected sentences to the codes that decoder knows. The other
 * tests cover what an install failure carries and how TurnOnOutcome splits a result into a
 * sentence and details.
 */
#include "desktop/errors.h"

#include <gtest/gtest.h>

#include "localapi/client.h"
#include "localapi/errors.h"

namespace qv::desktop {
namespace {

namespace la = localapi;

const std::string kWrong = "Something went wrong. Please try again.";
// FriendlyError gives this one sentence for several 404 replies, while FilePreviewError tells
// secret_file and not_this_run apart.
const std::string kGone = "That item is no longer there.";
const std::string kCantShow = "QuorValith can't show this file. It may have been moved or removed.";

// The guard's reply for a code, as the client reads it.
Error reply(int status, const std::string& code) {
  // The outer Wrap puts the decoded error one level down, so a row passes only if the whole chain
  // is searched. The code is pasted into the JSON unescaped and must hold no quotes or
  // backslashes.
  return Wrap("restore", la::decodeError(status, R"({"error":")" + code + R"(","message":"m"})"));
}

// The two 404 rows without a code of their own, not_found and a plain-text body, read alike. The
// 400 "invalid" row differs only in the preview.
TEST(FriendlyError, RowsInOrderThroughTheWholeChain) {
  const struct {
    Error err;
    std::string friendly;
    std::string preview;
  } cases[] = {
      {Wrap("enable", TemporaryLocationError("Move me first.")), "Move me first.",
       "Move me first."},
      {Wrap("setup", Error(ErrCLIInUse, "bundled quorvalith program is in use: replace x: busy")),
       "QuorValith couldn't update its helper program because it is in use. Restart your device, "
       "then open QuorValith again.",
       "QuorValith couldn't update its helper program because it is in use. Restart your device, "
       "then open QuorValith again."},
      {Error(ErrCLIMissing), "QuorValith's helper program is missing. Please reinstall the app.",
       "QuorValith's helper program is missing. Please reinstall the app."},
      // A missing helper program inside an install failure: row 3 comes before row 4.
      {InstallFailed("", Error(ErrCLIMissing)),
       "QuorValith's helper program is missing. Please reinstall the app.",
       "QuorValith's helper program is missing. Please reinstall the app."},
      {InstallFailed("exit status 1", std::nullopt),
       "QuorValith couldn't turn on protection. Show details for more.",
       "QuorValith couldn't turn on protection. Show details for more."},
      {reply(403, "declined"), "You chose not to go ahead.", "You chose not to go ahead."},
      {reply(409, "busy"), "Another QuorValith question is open. Answer it first.",
       "Another QuorValith question is open. Answer it first."},
      {reply(409, "no_display"),
       "QuorValith couldn't show its confirmation window. Please try again.",
       "QuorValith couldn't show its confirmation window. Please try again."},
      // No guard reply carries ErrNetwork: "network" reads as an unknown code.
      {Wrap("update", Error(ErrNetwork)), "Please check your internet connection and try again.",
       "Please check your internet connection and try again."},
      {reply(503, "network"), kWrong, kWrong},
      {reply(409, "paused"), "Protection is paused. Resume it first.",
       "Protection is paused. Resume it first."},
      {reply(404, "not_found"), kGone, kCantShow},
      {reply(404, "secret_file"), kGone,
       "QuorValith doesn't show files that contain passwords or tokens."},
      {reply(404, "not_this_run"), kGone,
       "This alert is from before QuorValith last restarted, so its file can't be shown here."},
      {la::decodeError(404, "404 page not found\n"), kGone, kCantShow},
      {reply(400, "invalid"), kWrong, kCantShow},
      {reply(418, "teapot"), kWrong, kWrong},
      {Error(ErrDeadlineExceeded, "local API: time limit reached"), kWrong, kWrong},
      {Error("dial unix /x/api.sock: No such file or directory"), kWrong, kWrong},
  };
  for (const auto& c : cases) {
    // Names the failing row by its error text, since all rows share the same two checks.
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(FriendlyError(c.err), c.friendly);
    EXPECT_EQ(FilePreviewError(c.err), c.preview);
  }
}

TEST(FriendlyError, InstallFailedReadsAndUnwrapsAsItsError) {
  // With both given, the text comes from the error alone, and the output survives only in the
  // record.
  Error withErr = InstallFailed("line 1\nline 2", Error(ErrCLIMissing));
  EXPECT_EQ(withErr.Text(), "install failed: bundled quorvalith program not found");
  EXPECT_TRUE(withErr.Is(ErrCLIMissing));
  EXPECT_EQ(InstallFailed("It took too long.", std::nullopt).Text(),
            "install failed: It took too long.");
  // This has to be an ASSERT, because the next check dereferences the same lookup and a null
  // result must end the test first.
  ASSERT_NE(As<ErrInstallFailed>(Wrap("turn on", withErr)), nullptr);
  EXPECT_EQ(As<ErrInstallFailed>(Wrap("turn on", withErr))->Output, "line 1\nline 2");
  EXPECT_EQ(TemporaryLocationError("Keep it.").Text(), "Keep it.");
}

TEST(TurnOnOutcome, SentenceAndDetails) {
  EXPECT_EQ(ToJson(TurnOnOutcome({})), (Json{{"error", ""}, {"details", ""}}));

  // The details keep the output unchanged, including its last line break.
  auto out = TurnOnOutcome(Fail(Wrap("turn on", InstallFailed("last\nlines\n", Error("exit 3")))));
  EXPECT_EQ(out.Error, "QuorValith couldn't turn on protection. Show details for more.");
  EXPECT_EQ(out.Details, "last\nlines\n");

  // Output of only white space: the details are the run's error.
  out = TurnOnOutcome(Fail(InstallFailed(" \n\t", Error("exit status 1"))));
  EXPECT_EQ(out.Details, "exit status 1");
  // With blank output and no error there is nothing to fall back on, so the details are empty and
  // not a single space.
  out = TurnOnOutcome(Fail(InstallFailed(" ", std::nullopt)));
  EXPECT_EQ(out.Details, "");

  // A refusal carries no install record, so the sentence stands without details.
  out = TurnOnOutcome(Fail(reply(403, "declined")));
  EXPECT_EQ(out.Error, "You chose not to go ahead.");
  EXPECT_EQ(out.Details, "");
}

}  // namespace
}  // namespace qv::desktop
