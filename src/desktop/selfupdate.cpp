/*
 * Finds the newest desktop release in a release feed and hands over its bytes only once they match
 * a signed checksum list. Latest picks a release; DownloadVerified checks that release again,
 * fetches and verifies the list, streams the file through downloadTo into a temporary file, and
 * copies it to the caller after the hash agrees. Both send their requests through Feed::client, so
 * redirects obey checkURL too. Refusals carry ErrNotVerified, which the text functions near the
 * end use to choose the sentence the user sees.
 */
#include "desktop/selfupdate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fd.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "trust/trust.h"
#include "update/release.h"
#include "update/update.h"
#include "update/updater.h"

namespace qv::desktop {

namespace {

// The hop limit of the redirect rule: a network failure, not a refusal.
constexpr Sentinel ErrTooManyRedirects{"too many redirects"};

// Keeps ErrNotVerified as the sentinel, so Is(ErrNotVerified) still holds and UpdateErrorText
// picks the safety sentence, while the detail follows the fixed text after a colon.
Error notVerified(std::string_view detail) {
  return Error(ErrNotVerified, fmt::format("{}: {}", ErrNotVerified.text, detail));
}

// A TMPDIR that is set but empty counts as unset; otherwise the template would be built on an
// empty folder name.
std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] != '\0' ? t : "/tmp";
}

helpers::HttpRequest request(const Context& ctx, const std::string& url) {
  helpers::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kFeedUserAgent)}};
  req.cancelled = [ctx] { return ctx.Done(); };
  return req;
}

// The body of url, at most limit bytes; any status other than 200 is a status error.
Result<std::string> fetch(const Context& ctx, const helpers::HttpClient& client,
                          const std::string& url, int64_t limit) {
  helpers::HttpRequest req = request(ctx, url);
  req.maxBody = limit;
  auto resp = client.Do(req);
  if (!resp) {
    if (resp.error().Is(helpers::ErrBodyTooLarge)) {
      return Fail(Errorf("{} is larger than {} bytes", url, limit));
    }
    return Fail(resp.error());
  }
  if (resp->status != 200) return Fail(helpers::StatusError(url, resp->status));
  return std::move(resp->body);
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, sum, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// A temporary file that is closed and deleted on every way out.
struct TempFile {
  UniqueFd fd;
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<std::unique_ptr<TempFile>> makeTemp(const std::string& dir, std::string_view prefix) {
  auto t = std::make_unique<TempFile>();
  std::string tmpl = JoinPath(dir, std::string(prefix) + "XXXXXX");
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create temporary file in " + dir, errno));
  t->fd.Reset(fd);
  t->path = tmpl;
  return t;
}

}  // namespace

// A name returned here must also be in isDesktopAsset, or checkRelease refuses the release that
// Latest picks. Both darwin architectures share one universal file.
std::string DesktopAssetName(std::string_view os, std::string_view arch) {
  if (os == "windows" && arch == "amd64") return "quorvalith-desktop-windows-amd64.exe";
  if (os == "darwin" && (arch == "amd64" || arch == "arm64")) {
    return "quorvalith-desktop-darwin-universal.zip";
  }
  if (os == "linux" && arch == "amd64") return "QuorValith-x86_64.AppImage";
  return "";
}

bool isDesktopAsset(std::string_view name) {
  return name == "quorvalith-desktop-windows-amd64.exe" ||
         name == "quorvalith-desktop-darwin-universal.zip" || name == "QuorValith-x86_64.AppImage";
}

std::string Feed::url() const { return URL.empty() ? std::string(update::kDefaultFeedURL) : URL; }

// Starts from the caller's settings or the default time limit, then sets the redirect rules last
// so that Client can't loosen them.
helpers::HttpClient Feed::client() const {
  helpers::HttpOptions opt;
  if (Client) {
    opt = *Client;
  } else {
    opt.timeout = kFeedTimeout;
  }
  opt.maxRedirects = kMaxFeedRedirects;
  opt.sameHostRedirects = true;
  // The feed address is captured by value, so the client may outlive the Feed. followed counts the
  // redirects already taken: with 3 the fourth is still allowed if its target passes, with 4 the
  // fifth fails as a network error before the target is looked at.
  opt.checkRedirect = [feed = url()](const std::string& target, int followed) -> Status {
    if (followed + 1 > kMaxFeedRedirects) return Fail(ErrTooManyRedirects);
    return checkURL(target, feed);
  };
  return helpers::HttpClient(std::move(opt));
}

std::vector<std::string> Feed::keys() const { return Keys.empty() ? trust::BuiltinKeys() : Keys; }

Status checkURL(std::string_view address, std::string_view feed) {
  auto u = helpers::SplitURL(address);
  if (!u) return Fail(notVerified(fmt::format("bad URL {}", Quote(address))));
  auto f = helpers::SplitURL(feed);
  if (!f) return Fail(notVerified(fmt::format("bad URL {}", Quote(feed))));
  if (u->credentials) return Fail(notVerified("URL with credentials"));
  // The port is part of the comparison, so a host on port 8443 doesn't match the same host written
  // without a port.
  auto hostPart = [](const helpers::URLParts& p) {
    return p.port.empty() ? p.host : p.host + ":" + p.port;
  };
  if (!EqualFoldAscii(hostPart(*u), hostPart(*f))) {
    return Fail(
        notVerified(fmt::format("{} is not the release host {}", hostPart(*u), hostPart(*f))));
  }
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && helpers::IsLoopbackHost(u->host)) return {};
  return Fail(notVerified(fmt::format("{} is not https", address)));
}

Status checkRelease(const DesktopRelease* rel, std::string_view feed) {
  if (rel == nullptr || !isDesktopAsset(rel->AssetName)) {
    return Fail(notVerified("not a desktop app download"));
  }
  for (const std::string* u : {&rel->URL, &rel->SumsURL, &rel->SigURL}) {
    if (auto ok = checkURL(*u, feed); !ok) return ok;
  }
  // An equal version is refused like an older one: 0.8.0 against 0.8.0 compares as 0. An empty
  // current version is refused too, since nothing could be shown to be newer than it.
  if (rel->Current.empty() || update::CompareVersions(rel->Version, rel->Current) <= 0 ||
      update::IsWithdrawn(rel->Version)) {
    return Fail(notVerified(fmt::format("{} is not a newer version than {}", Quote(rel->Version),
                                        Quote(rel->Current))));
  }
  // Only the upper bound is checked here. A size of 0 or less means not listed and passes;
  // downloadTo then applies the same 300 MiB limit to the bytes themselves.
  if (rel->Size > kMaxAppDownload) {
    return Fail(notVerified(fmt::format("{} is listed as {} bytes", rel->AssetName, rel->Size)));
  }
  return {};
}

Result<std::optional<DesktopRelease>> Feed::Latest(const Context& ctx, std::string_view current,
                                                   std::string_view os,
                                                   std::string_view arch) const {
  const std::string name = DesktopAssetName(os, arch);
  if (name.empty()) return std::optional<DesktopRelease>();
  const std::string feed = url();
  // Compared with itself the feed passes the host rule, so this checks that it parses, has no
  // credentials and uses an allowed scheme, before any request goes out.
  if (auto ok = checkURL(feed, feed); !ok) return Fail(ok.error());

  auto body = fetch(ctx, client(), feed, kMaxFeedBody);
  if (!body) {
    if (helpers::StatusOf(body.error()) == 404) return std::optional<DesktopRelease>();
    return Fail(body.error());
  }
  auto releases = update::ParseReleases(*body);
  if (!releases) return Fail(releases.error());
  // Dropping releases that lack one of the three files is also what makes the Asset() results
  // below non-null.
  auto lacks = [&name](const update::Release& r) {
    return r.Asset(name) == nullptr || r.Asset("checksums.txt") == nullptr ||
           r.Asset("checksums.txt.sig") == nullptr;
  };
  auto picked = update::NewestRelease(*releases, current, false, lacks);
  if (!picked) return std::optional<DesktopRelease>();

  const update::Asset* asset = picked->Asset(name);
  DesktopRelease rel;
  rel.Version = picked->Version();
  rel.AssetName = name;
  rel.URL = asset->URL;
  rel.Size = asset->Size;
  rel.SumsURL = picked->Asset("checksums.txt")->URL;
  rel.SigURL = picked->Asset("checksums.txt.sig")->URL;
  rel.Current = std::string(current);
  // A refusal here ends the search with an error; it doesn't fall back to an older release that
  // would pass.
  if (auto ok = checkRelease(&rel, feed); !ok) return Fail(ok.error());
  return std::optional<DesktopRelease>(std::move(rel));
}

void progressWriter::Write(std::string_view p) {
  done += static_cast<int64_t>(p.size());
  if (!report) return;
  const auto t = now();
  if (last && t - *last < kProgressInterval) return;
  last = t;
  report(done, total);
}

void progressWriter::flush() {
  // Ignores the interval and may repeat the last figures, so the final report carries the full
  // count.
  if (report) report(done, total);
}

Result<std::string> downloadTo(const Context& ctx, const helpers::HttpClient& client,
                               const DesktopRelease& rel, const ByteWriter& dest,
                               const ProgressFn& progress) {
  // With a listed size the limit is that exact size, so a 10-byte listing stops at the eleventh
  // byte.
  const int64_t limit = rel.Size > 0 ? rel.Size : kMaxAppDownload;
  auto larger = [&] { return Errorf("{} is larger than {} bytes", rel.AssetName, limit); };
  MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: out of memory");
  }
  progressWriter pw;
  pw.report = progress;
  int64_t count = 0;
  bool first = true;
  std::optional<Error> stop;  // why the sink ended the transfer

  helpers::HttpRequest req = request(ctx, rel.URL);
  // One byte above the limit is let through so that the sink itself can see the excess; a body of
  // exactly limit bytes must not look too large.
  req.maxBody = limit + 1;
  req.sink = [&](std::string_view chunk, int64_t announced) {
    if (first) {
      first = false;
      if (announced > limit) {
        stop = larger();
        return false;
      }
      pw.total = rel.Size > 0 ? rel.Size : (announced > 0 ? announced : rel.Size);
    }
    // Never more than the limit plus one byte goes anywhere.
    const int64_t room = limit + 1 - count;
    // With a limit of 10 and 8 bytes counted, room is 3: a 5-byte chunk is cut to 3, count becomes
    // 11 and the check below stops the transfer.
    if (static_cast<int64_t>(chunk.size()) > room)
      chunk = chunk.substr(0, static_cast<size_t>(room));
    count += static_cast<int64_t>(chunk.size());
    if (auto w = dest(chunk); !w) {
      stop = Wrap(fmt::format("download {}", rel.AssetName), w.error());
      return false;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    pw.Write(chunk);
    if (count > limit) {
      stop = larger();
      return false;
    }
    return true;
  };
  auto resp = client.Do(req);
  // The sink's own reason comes first, because Do may only know that the transfer was cut off.
  if (stop) return Fail(*stop);
  if (!resp) {
    if (resp.error().Is(helpers::ErrBodyTooLarge)) return Fail(larger());
    return Fail(Wrap(fmt::format("download {}", rel.AssetName), resp.error()));
  }
  if (resp->status != 200) {
    return Fail(Wrap(fmt::format("download {}", rel.AssetName),
                     helpers::StatusError(rel.URL, resp->status)));
  }
  if (count > limit) return Fail(larger());
  // A file shorter than its listing is caught here; without a listed size that is left to the hash
  // comparison in DownloadVerified.
  if (rel.Size > 0 && count != rel.Size) {
    return Fail(Errorf("download {}: got {} of {} bytes", rel.AssetName, count, rel.Size));
  }
  pw.flush();
  return hexDigest(md.get());
}

Status Feed::DownloadVerified(const Context& ctx, const DesktopRelease& rel, const ByteWriter& out,
                              const ProgressFn& progress) const {
  const std::string feed = url();
  // rel comes from the caller and may not be what Latest returned, so it is checked again before
  // the first request.
  if (auto ok = checkRelease(&rel, feed); !ok) return ok;
  const helpers::HttpClient hc = client();
  auto sums = fetch(ctx, hc, rel.SumsURL, kMaxChecksumsBody);
  if (!sums) return Fail(Wrap("download checksums.txt", sums.error()));
  auto sig = fetch(ctx, hc, rel.SigURL, kMaxSignatureBody);
  if (!sig) return Fail(Wrap("download checksums.txt.sig", sig.error()));
  // The signature comes first because the marker and the checksum are read from this text and mean
  // nothing until it is verified.
  if (auto ok = update::VerifySignature(*sums, *sig, keys()); !ok) {
    return Fail(notVerified(ok.error().Text()));
  }
  // The signature alone would accept a list signed for another release; the marker ties it to
  // rel.Version.
  if (auto ok = update::VerifyMarker(*sums, rel.Version); !ok) {
    return Fail(notVerified(ok.error().Text()));
  }
  auto want = update::ChecksumFor(*sums, rel.AssetName);
  if (!want) return Fail(notVerified(want.error().Text()));

  auto tmp = makeTemp(tempFolder(), "quorvalith-update-");
  if (!tmp) return Fail(tmp.error());
  const int fd = (*tmp)->fd.Get();
  auto got = downloadTo(
      ctx, hc, rel, [fd](std::string_view p) { return WriteAll(fd, p); }, progress);
  if (!got) return Fail(got.error());
  if (*got != *want) return Fail(notVerified(fmt::format("{} SHA-256 mismatch", rel.AssetName)));

  // Writing left the offset at the end of the file; without the rewind the first read would return
  // 0 and the function would succeed with nothing handed over.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(SysError("seek " + (*tmp)->path, errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + (*tmp)->path, errno));
    }
    if (n == 0) break;
    // If out fails it may already hold part of the file, so a caller must treat only a successful
    // return as a complete download.
    if (auto w = out(std::string_view(buf, static_cast<size_t>(n))); !w) return w;
  }
  return {};
}

Json ToJson(const UpdateInfo& u) {
  Json j = Json::object();
  j["state"] = u.State;
  j["version"] = u.Version;
  j["can_install"] = u.CanInstall;
  j["message"] = u.Message;
  return j;
}

UpdateInfo UpdateCheckInfo(std::string_view version, const std::optional<Error>& err,
                           bool canInstall) {
  if (err) return UpdateInfo{"error", "", false, UpdateErrorText(*err)};
  if (version.empty()) return UpdateInfo{"up-to-date", "", false, "You're up to date."};
  return UpdateInfo{"available", std::string(version), canInstall,
                    fmt::format("Version {} is available.", version)};
}

bool isNetworkError(const Error& e) {
  // Other failures, such as helpers::ErrTLS or an HTTP status, aren't counted here and get the
  // general sentence.
  return e.Is(helpers::ErrConnect) || e.Is(helpers::ErrTimeout) || e.Is(helpers::ErrBodyRead) ||
         e.Is(ErrTooManyRedirects);
}

std::string UpdateErrorText(const Error& e) {
  if (e.Is(ErrNotVerified)) {
    return "This update didn't pass QuorValith's safety check, so it wasn't installed. You're "
           "still on the current version.";
  }
  if (isNetworkError(e)) return std::string(update::kCheckConnection);
  return "Something went wrong. Please try again.";
}

std::string InstallErrorText(const Error& e) {
  if (e.Is(ErrNotVerified) || isNetworkError(e)) return UpdateErrorText(e);
  return "QuorValith couldn't install the update. You're still on the current version.";
}

bool CanSelfUpdate(const std::string& target) {
  if (target.empty()) return false;
  auto tmp = makeTemp(DirName(target), ".quorvalith-write-test-");
  if (!tmp) return false;
  // Takes the path out of the TempFile so that its destructor doesn't unlink a second time; the
  // result of the deletion here is part of the answer.
  const std::string path = (*tmp)->path;
  (*tmp)->path.clear();
  (*tmp)->fd.Close();
  return ::unlink(path.c_str()) == 0;
}

}  // namespace qv::desktop
