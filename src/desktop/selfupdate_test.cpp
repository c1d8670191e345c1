/*
 * Exercises feed selection, download checks, progress reports and user texts, with a local fake
 * release server wherever files are fetched. Functions that need no server are mostly tested from
 * tables of inputs and expected texts. The SelfUpdateTest cases first publish files and, for
 * Latest, serve a feed that lists them, then call latest() or download() and compare the result;
 * some also count the requests a server received. ErrNotVerified is checked apart from the error
 * text, because it decides whether the user sees the safety sentence.
 */
#include "desktop/selfupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "desktop/fake_releases.h"
#include "helpers/helpers.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"
#include "trust/test_keys.h"
#include "trust/trust.h"
#include "update/update.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LoopbackServer;

// Takes its server, signing key and publishing helpers from ReleaseSite, so the TEST_F bodies call
// them unqualified. gtest builds a new fixture object for each test.
class SelfUpdateTest : public ::testing::Test, public ReleaseSite {
 protected:
  // DownloadVerified into a string; nothing reaches it unless the whole file passed.
  Status download(const DesktopRelease& r, std::string& got,
                  std::vector<std::pair<int64_t, int64_t>>* reports = nullptr) const {
    ProgressFn progress;
    if (reports != nullptr) {
      progress = [reports](int64_t done, int64_t total) { reports->emplace_back(done, total); };
    }
    return feed().DownloadVerified(
        Context(), r,
        [&got](std::string_view p) -> Status {
          got += p;
          return {};
        },
        progress);
  }
};

// Covers each supported pair and some close unsupported ones. The empty name must fail
// isDesktopAsset, because DesktopAssetName returns it for a system without a download.
TEST(DesktopAssetName, OneDownloadPerSupportedSystem) {
  EXPECT_EQ(DesktopAssetName("linux", "amd64"), "QuorValith-x86_64.AppImage");
  EXPECT_EQ(DesktopAssetName("windows", "amd64"), "quorvalith-desktop-windows-amd64.exe");
  EXPECT_EQ(DesktopAssetName("darwin", "arm64"), "quorvalith-desktop-darwin-universal.zip");
  EXPECT_EQ(DesktopAssetName("darwin", "amd64"), "quorvalith-desktop-darwin-universal.zip");
  EXPECT_EQ(DesktopAssetName("windows", "arm64"), "");
  EXPECT_EQ(DesktopAssetName("linux", "arm64"), "");
  EXPECT_EQ(DesktopAssetName("freebsd", "amd64"), "");
  EXPECT_TRUE(isDesktopAsset("QuorValith-x86_64.AppImage"));
  EXPECT_FALSE(isDesktopAsset("quorvalith-linux-amd64"));
  EXPECT_FALSE(isDesktopAsset(""));
}

TEST(CheckURL, OnlyTheFeedHostOverHttpsOrLoopbackHttp) {
  const std::string feed = "https://downloads.example.com/latest.json";
  struct Case {
    std::string address, feed, err;  // err empty: allowed
  } cases[] = {
      {"https://downloads.example.com/v1/x", feed, ""},
      {"https://DOWNLOADS.example.com/v1/x", feed, ""},
      {"https://user:pw@downloads.example.com/x", feed, ": URL with credentials"},
      {"https://downloads.example.com:8443/x", feed,
       ": downloads.example.com:8443 is not the release host downloads.example.com"},
      {"https://evil.example.net/x", feed,
       ": evil.example.net is not the release host downloads.example.com"},
      {"http://downloads.example.com/x", feed, ": http://downloads.example.com/x is not https"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/latest.json", ""},
      {"http://localhost:9/x", "http://localhost:9/latest.json", ""},
      {"http://10.0.0.1/x", "http://10.0.0.1/latest.json", ": http://10.0.0.1/x is not https"},
      {"ftp://downloads.example.com/x", feed, ": ftp://downloads.example.com/x is not https"},
      {"not a url", feed, ": bad URL \"not a url\""},
      {"https://downloads.example.com/x", "/latest.json", ": bad URL \"/latest.json\""},
  };
  for (const auto& c : cases) {
    auto st = checkURL(c.address, c.feed);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.address << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.address;
    EXPECT_TRUE(st.error().Is(ErrNotVerified)) << c.address;
    EXPECT_EQ(st.error().Text(), std::string(ErrNotVerified.text) + c.err) << c.address;
  }
}

// Starts from a release that passes and spoils one field per case, so each error can come only
// from the check it names.
TEST(CheckRelease, RefusesWhatMustNeverBeInstalled) {
  const std::string feed = "https://dl.example.com/latest.json";
  DesktopRelease ok;
  ok.Version = "0.9.0";
  ok.AssetName = std::string(kAppImageAsset);
  ok.URL = "https://dl.example.com/v0.9.0/QuorValith-x86_64.AppImage";
  ok.SumsURL = "https://dl.example.com/v0.9.0/checksums.txt";
  ok.SigURL = "https://dl.example.com/v0.9.0/checksums.txt.sig";
  // This is 300 * 1024 * 1024, the largest listed size that passes; the last case adds one byte.
  ok.Size = 314572800;
  ok.Current = "0.8.0";
  EXPECT_TRUE(checkRelease(&ok, feed));

  // Version 6.0.0 is newer than 0.8.0 and is refused only as withdrawn, which gives the same text
  // as a version that isn't newer.
  struct Case {
    std::function<void(DesktopRelease&)> change;
    std::string err;
  } cases[] = {
      {[](DesktopRelease& r) { r.AssetName = "quorvalith-linux-amd64"; },
       ": not a desktop app download"},
      {[](DesktopRelease& r) { r.SigURL = "https://elsewhere.example.com/s"; },
       ": elsewhere.example.com is not the release host dl.example.com"},
      {[](DesktopRelease& r) { r.Current = ""; }, ": \"0.9.0\" is not a newer version than \"\""},
      {[](DesktopRelease& r) { r.Version = "0.8.0"; },
       ": \"0.8.0\" is not a newer version than \"0.8.0\""},
      {[](DesktopRelease& r) { r.Version = "6.0.0"; },
       ": \"6.0.0\" is not a newer version than \"0.8.0\""},
      {[](DesktopRelease& r) { r.Size = 314572801; },
       ": QuorValith-x86_64.AppImage is listed as 314572801 bytes"},
  };
  for (const auto& c : cases) {
    DesktopRelease r = ok;
    c.change(r);
    auto st = checkRelease(&r, feed);
    ASSERT_FALSE(st) << c.err;
    EXPECT_TRUE(st.error().Is(ErrNotVerified));
    EXPECT_EQ(st.error().Text(), std::string(ErrNotVerified.text) + c.err);
  }
  auto none = checkRelease(nullptr, feed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the update could not be verified: not a desktop app download");
}

// The feed isn't in version order and holds higher versions that must each lose for a different
// reason, so 0.9.0 wins only if the filter and the version comparison work together.
TEST_F(SelfUpdateTest, LatestPassesOverIncompleteAndIneligibleReleases) {
  Json feedJson = Json::array();
  Json newest = Publish("0.9.1", "new app");
  // 0.9.1 lacks its signature: passed over for the older complete one.
  newest["assets"].erase(2);
  feedJson.push_back(newest);
  // 0.9.2 lists no AppImage: passed over as well.
  Json noAsset = Publish("0.9.2", "other");
  noAsset["assets"].erase(0);
  feedJson.push_back(noAsset);
  feedJson.push_back(Publish("0.9.0", "app 0.9.0"));
  feedJson.push_back(release("v1.0.0-rc.1", {}, false, true));
  feedJson.push_back(release("v2.0.0", {}, true, false));
  // Complete and the highest version in the list, so only its withdrawal keeps it from being
  // picked.
  feedJson.push_back(Publish("6.0.0", "withdrawn"));
  feedJson.push_back(Publish("0.7.0", "old"));
  ServeFeed(feedJson);

  auto r = latest();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  const DesktopRelease& got = **r;
  EXPECT_EQ(got.Version, "0.9.0");
  EXPECT_EQ(got.AssetName, kAppImageAsset);
  EXPECT_EQ(got.URL, host.URL("/v0.9.0/QuorValith-x86_64.AppImage"));
  EXPECT_EQ(got.Size, 9);
  EXPECT_EQ(got.SumsURL, host.URL("/v0.9.0/checksums.txt"));
  EXPECT_EQ(got.SigURL, host.URL("/v0.9.0/checksums.txt.sig"));
  EXPECT_EQ(got.Current, "0.8.0");

  // Nothing newer than the running version.
  auto none = latest("0.9.0");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

// Separates having nothing to offer from failing: drafts, pre-releases and a 404 give an empty
// result, while a 500 and an unreadable feed give errors.
TEST_F(SelfUpdateTest, LatestAnswersNoneForDraftsPreReleasesAndAMissingFeed) {
  ServeFeed(Json::array({release("v0.9.0", {}, true), release("v0.9.1", {}, false, true)}));
  auto r = latest();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());

  host.SetStatus("/latest.json", 404);
  r = latest();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());

  host.SetStatus("/latest.json", 500);
  r = latest();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), host.URL("/latest.json") + ": HTTP 500");
  // A status error isn't among isNetworkError's kinds, so the text doesn't blame the connection.
  EXPECT_EQ(UpdateErrorText(r.error()), "Something went wrong. Please try again.");

  host.Put("/latest.json", "{not json");
  r = latest();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("releases API: "));

  // A system without a download never asks the network.
  const int before = host.Requests();
  // Points at a closed port, so a request would come back as an error and fail the assertion in
  // the loop; the request count of host is a second check.
  Feed closed;
  closed.URL = "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/latest.json";
  for (auto [os, arch] : {std::pair{"windows", "arm64"}, std::pair{"linux", "386"}}) {
    auto n = closed.Latest(Context(), "0.8.0", os, arch);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_FALSE(n->has_value());
  }
  EXPECT_EQ(host.Requests(), before);
}

// 0.9.1 is complete and newest, so it is picked before its addresses are checked. The refusal must
// then stand, although 0.9.0 in the same feed would pass.
TEST_F(SelfUpdateTest, LatestRefusesADownloadOnAnotherHost) {
  ReleaseHost foreign;
  Json moved = Publish("0.9.1", "moved");
  moved["assets"][0]["browser_download_url"] = foreign.URL("/QuorValith-x86_64.AppImage");
  ServeFeed(Json::array({moved, Publish("0.9.0", "fine")}));
  auto r = latest();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotVerified));
  EXPECT_THAT(r.error().Text(),
              HasSubstr(fmt::format("127.0.0.1:{} is not the release host 127.0.0.1:",
                                    foreign.URL().substr(foreign.URL().rfind(':') + 1))));
  EXPECT_EQ(UpdateErrorText(r.error()),
            "This update didn't pass QuorValith's safety check, so it wasn't installed. You're "
            "still on the current version.");
  EXPECT_EQ(foreign.Requests(), 0);
}

// Too many redirects and a redirect to another host must stay different errors: the first tells
// the user to check the connection, the second is a safety refusal.
TEST_F(SelfUpdateTest, RedirectsStayOnTheFeedHostAndAreCounted) {
  ServeFeed(Json::array({Publish("0.9.0", "app")}));
  Feed f = feed();
  // Four redirects are followed; a fifth is a network failure, not a refusal.
  f.URL = host.URL("/hop/4/latest.json");
  auto four = f.Latest(Context(), "0.8.0", "linux", "amd64");
  ASSERT_TRUE(four) << four.error().Text();
  EXPECT_TRUE(four->has_value());
  f.URL = host.URL("/hop/5/latest.json");
  auto five = f.Latest(Context(), "0.8.0", "linux", "amd64");
  ASSERT_FALSE(five);
  EXPECT_THAT(five.error().Text(), HasSubstr("too many redirects"));
  EXPECT_FALSE(five.error().Is(ErrNotVerified));
  EXPECT_EQ(UpdateErrorText(five.error()), update::kCheckConnection);

  // A redirect to another host is refused before it is followed.
  ReleaseHost foreign;
  // A valid empty feed, so following the redirect would make Latest succeed and the assertion
  // below fail.
  foreign.Put("/latest.json", "[]");
  host.AwayTo(foreign.URL());
  f.URL = host.URL("/away/latest.json");
  auto away = f.Latest(Context(), "0.8.0", "linux", "amd64");
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().Is(ErrNotVerified)) << away.error().Text();
  EXPECT_THAT(away.error().Text(), HasSubstr("is not the release host"));
  EXPECT_EQ(foreign.Requests(), 0);
}

TEST(SelfUpdateFeed, HttpOnlyOnALoopbackHost) {
  ReleaseHost plain(false);
  plain.Put("/latest.json", "[]");
  Feed f;
  f.URL = plain.URL("/latest.json");
  auto r = f.Latest(Context(), "0.8.0", "linux", "amd64");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());

  // Latest checks the feed's own address before its first request, so this case needs no network.
  f.URL = "http://downloads.example.com/latest.json";
  r = f.Latest(Context(), "0.8.0", "linux", "amd64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the update could not be verified: http://downloads.example.com/latest.json is not "
            "https");
}

TEST_F(SelfUpdateTest, AVerifiedDownloadReachesTheWriterWhole) {
  // Longer than the 65536-byte buffer DownloadVerified reads with, so the writer gets the file in
  // at least four pieces, which must arrive in order.
  const std::string bytes(200000, 'a');
  Publish("0.9.0", bytes);
  std::string got;
  std::vector<std::pair<int64_t, int64_t>> reports;
  auto st = download(rel("0.9.0", static_cast<int64_t>(bytes.size())), got, &reports);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(got == bytes);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{200000}, int64_t{200000}));

  // Without a listed size the announced length is the total, and 300 MiB the limit.
  got.clear();
  reports.clear();
  // A size of 0 skips the comparison with the listing, so the total in the reports has to come
  // from the length the server announces.
  st = download(rel("0.9.0", 0), got, &reports);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_EQ(reports.back(), std::make_pair(int64_t{200000}, int64_t{200000}));
}

// Each setup changes what the server holds just before its own download. The flag notVerified
// keeps refusals, which show the safety sentence, apart from failed transfers, which don't. In
// every case the writer must get nothing, not even a part.
TEST_F(SelfUpdateTest, EveryFailedCheckLeavesTheWriterEmpty) {
  trust::testing::KeyPair stranger;
  struct Case {
    std::string name;
    std::function<DesktopRelease()> setup;
    std::string want;  // a part of the error text
    bool notVerified;
  } cases[] = {
      {"flipped byte",
       [&] {
         Publish("0.9.0", "0123456789");
         // Replaced after signing: the signature and the marker still pass, and only the hash
         // comparison can notice the changed last digit.
         host.Put("/v0.9.0/QuorValith-x86_64.AppImage", "0123456780");
         return rel("0.9.0", 10);
       },
       "QuorValith-x86_64.AppImage SHA-256 mismatch", true},
      {"another key",
       [&] {
         // The list is signed with a key that isn't trusted, so the check stops before any line of
         // the list is used.
         Publish("0.9.0", "0123456789", true, &stranger);
         return rel("0.9.0", 10);
       },
       "checksums.txt signature does not match any trusted key", true},
      {"no marker line",
       [&] {
         Publish("0.9.0", "0123456789", false);
         return rel("0.9.0", 10);
       },
       "checksums.txt is not for version 0.9.0", true},
      {"no line for the download",
       [&] {
         Publish("0.9.0", "0123456789");
         // Only the marker line is left, and the list is signed again, so the signature and the
         // marker pass and the lookup of the file is what fails.
         const std::string sums = helpers::SHA256Hex("m") + "  release-v0.9.0\n";
         host.Put("/v0.9.0/checksums.txt", sums);
         host.Put("/v0.9.0/checksums.txt.sig", key.SignBase64(sums));
         return rel("0.9.0", 10);
       },
       "checksums.txt has no entry for QuorValith-x86_64.AppImage", true},
      {"signature missing",
       [&] {
         Publish("0.9.0", "0123456789");
         // A 404 here is an error, unlike a 404 for the feed, which Latest reads as no release.
         host.SetStatus("/v0.9.0/checksums.txt.sig", 404);
         return rel("0.9.0", 10);
       },
       "download checksums.txt.sig: " + host.URL("/v0.9.0/checksums.txt.sig") + ": HTTP 404",
       false},
      {"short by one byte",
       [&] {
         // The list is made for these 9 bytes, so the hash would agree; the listed size of 10 is
         // what refuses them.
         Publish("0.9.0", "012345678");
         return rel("0.9.0", 10);
       },
       "download QuorValith-x86_64.AppImage: got 9 of 10 bytes", false},
      {"one byte too many",
       [&] {
         // Eleven bytes against a limit of 10; the checksum would match here as well.
         Publish("0.9.0", "0123456789A");
         return rel("0.9.0", 10);
       },
       "QuorValith-x86_64.AppImage is larger than 10 bytes", false},
      {"download on another host",
       [&] {
         Publish("0.9.0", "0123456789");
         DesktopRelease r = rel("0.9.0", 10);
         // checkRelease refuses this before any request, so nothing needs to listen on port 1.
         r.URL = "https://127.0.0.1:1/QuorValith-x86_64.AppImage";
         return r;
       },
       "127.0.0.1:1 is not the release host", true},
      {"listed too large",
       [&] {
         Publish("0.9.0", "0123456789");
         return rel("0.9.0", 314572801);
       },
       "is listed as 314572801 bytes", true},
  };
  for (const auto& c : cases) {
    std::string got;
    auto st = download(c.setup(), got);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(st.error().Is(ErrNotVerified), c.notVerified) << c.name << ": " << st.error().Text();
    EXPECT_EQ(got, "") << c.name;
  }
}

// No built-in keys exist while none is in scope, and a Feed without Keys of its own falls back to
// that list. An empty list must refuse, not skip the signature.
TEST_F(SelfUpdateTest, AnEmptyKeyListRefusesToUpdate) {
  trust::ScopedTestKeys none({});
  Publish("0.9.0", "0123456789");
  std::string got;
  auto st = download(rel("0.9.0", 10), got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the update could not be verified: no signing key is built into this version; "
            "refusing to update");
}

// Time moves only when the test moves it. Reports come at 0 ms with 10 bytes and at 100 ms with
// 30; the writes at 50 ms and 199 ms are only counted, and flush delivers the final 40.
TEST(ProgressWriter, ReportsAtMostEveryHundredMillisecondsAndAtTheEnd) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  progressWriter pw;
  pw.total = 40;
  pw.now = [&t] { return t; };
  pw.report = [&](int64_t d, int64_t total) { seen.emplace_back(d, total); };
  pw.Write("0123456789");  // the first write reports
  t += 50ms;
  pw.Write("0123456789");
  t += 50ms;
  pw.Write("0123456789");  // 100 ms after the last report
  t += 99ms;
  pw.Write("0123456789");
  pw.flush();
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{10, 40}, {30, 40}, {40, 40}}));

  progressWriter silent;  // no report function: counts only
  silent.Write("abc");
  silent.flush();
  EXPECT_EQ(silent.done, 3);
}

// An error and an up-to-date answer must drop what the caller passed: the version 0.9.0 in the
// error case and a true canInstall in both.
TEST(UpdateCheckInfo, ErrorUpToDateOrAvailable) {
  UpdateInfo avail = UpdateCheckInfo("0.9.0", std::nullopt, false);
  EXPECT_EQ(avail.State, "available");
  EXPECT_EQ(avail.Version, "0.9.0");
  EXPECT_FALSE(avail.CanInstall);
  EXPECT_EQ(avail.Message, "Version 0.9.0 is available.");
  EXPECT_TRUE(UpdateCheckInfo("0.9.0", std::nullopt, true).CanInstall);

  UpdateInfo current = UpdateCheckInfo("", std::nullopt, true);
  EXPECT_EQ(current.State, "up-to-date");
  EXPECT_EQ(current.Message, "You're up to date.");
  EXPECT_FALSE(current.CanInstall);

  UpdateInfo failed =
      UpdateCheckInfo("0.9.0", Error(helpers::ErrTimeout, "GET x: timed out"), true);
  EXPECT_EQ(failed.State, "error");
  EXPECT_EQ(failed.Version, "");
  EXPECT_FALSE(failed.CanInstall);
  EXPECT_EQ(failed.Message, "Please check your internet connection and try again.");

  // Compares the dumped text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(DumpJson(ToJson(avail)),
            R"({"state":"available","version":"0.9.0","can_install":false,)"
            R"("message":"Version 0.9.0 is available."})");
}

// Each row gives the text for a check and for an install; they differ only in the last two rows,
// the general failures. The wrapped errors show that Wrap keeps the sentinel that the choice
// depends on.
TEST(UpdateErrorText, SafetyNetworkOrGeneral) {
  const std::string safety =
      "This update didn't pass QuorValith's safety check, so it wasn't installed. You're still on "
      "the current version.";
  const std::string network = "Please check your internet connection and try again.";
  struct Case {
    Error err;
    std::string check, install;
  } cases[] = {
      {Wrap("download x", Error(ErrNotVerified)), safety, safety},
      {Error(helpers::ErrConnect, "GET x: connection failed"), network, network},
      {Error(helpers::ErrTimeout, "GET x: timed out"), network, network},
      {Wrap("download x", Error(helpers::ErrBodyRead, "GET x: reading the reply failed")), network,
       network},
      {Error(helpers::ErrTLS, "GET x: TLS"), "Something went wrong. Please try again.",
       "QuorValith couldn't install the update. You're still on the current version."},
      {Error("rename: busy"), "Something went wrong. Please try again.",
       "QuorValith couldn't install the update. You're still on the current version."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateErrorText(c.err), c.check) << c.err.Text();
    EXPECT_EQ(InstallErrorText(c.err), c.install) << c.err.Text();
  }
}

// The three targets are a file in a writable folder, no path at all, and a path in a folder that
// doesn't exist. The final count of 1 is the app file written here.
TEST(CanSelfUpdate, NeedsAFolderThatTakesANewFile) {
  testing::TempDir td;
  const auto target = td.Write("QuorValith-x86_64.AppImage", "app");
  EXPECT_TRUE(CanSelfUpdate(target.string()));
  EXPECT_FALSE(CanSelfUpdate(""));
  EXPECT_FALSE(CanSelfUpdate((td.Path() / "missing" / "app").string()));
  // The test file is gone again.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(td.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace qv::desktop
