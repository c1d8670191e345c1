#include "ghauth/device.h"

#include <algorithm>

#include "base/rfc3339.h"
#include "base/utf8.h"

namespace qv::ghauth {

namespace {

using std::chrono::seconds;

constexpr int64_t kReplyCap = 1 << 20;
constexpr int64_t kMinInterval = 5;        // seconds
constexpr int64_t kDefaultLifetime = 900;  // seconds, when GitHub gives none
constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view kExpired =
    "the code expired before it was approved; run the command again for a new one";

Status readText(const Json& j, std::string_view key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(JsonKindError(key, "string", *it));
  into = it->get<std::string>();
  return {};
}

Status readInt(const Json& j, std::string_view key, int64_t& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(JsonKindError(key, "int64", *it));
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return Fail(JsonKindError(key, "int64", *it));
  }
  into = it->get<int64_t>();
  return {};
}

// Seconds from now as a time, without overflow for absurd replies.
Time after(Time now, int64_t secs) {
  constexpr int64_t kMax = int64_t(100) * 365 * 24 * 3600;  // a century
  return now + seconds(std::min(secs, kMax));
}

}  // namespace

Result<oauthReply> decodeReply(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  if (j->is_null()) return oauthReply{};
  if (!j->is_object()) return Fail(Errorf("json: cannot read {} into a reply", JsonKindName(*j)));
  oauthReply r;
  for (const Status& s : {
           readText(*j, "device_code", r.DeviceCode),
           readText(*j, "user_code", r.UserCode),
           readText(*j, "verification_uri", r.VerificationURI),
           readInt(*j, "expires_in", r.ExpiresIn),
           readInt(*j, "interval", r.Interval),
           readText(*j, "access_token", r.AccessToken),
           readText(*j, "refresh_token", r.RefreshToken),
           readInt(*j, "refresh_token_expires_in", r.RefreshTokenExpiresIn),
           readText(*j, "error", r.Error),
           readText(*j, "error_description", r.ErrorDescription),
       }) {
    if (!s) return Fail(s.error());
  }
  return r;
}

Error replyErr(const std::string& code, const std::string& description) {
  if (code == "access_denied") return Error("the request was cancelled on GitHub");
  if (code == "expired_token" || code == "token_expired") return Error(std::string(kExpired));
  if (code == "device_flow_disabled") {
    return Error(
        "the QuorValith GitHub app does not allow device sign-in (Device Flow is off in its "
        "settings)");
  }
  if (!description.empty()) return Errorf("GitHub sign-in failed: {} ({})", description, code);
  return Errorf("GitHub sign-in failed: {}", code);
}

Status sleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done() || ctx.Wait(d)) return Fail(helpers::ErrCanceled);
  return {};
}

DeviceLogin NewDeviceLogin(std::string clientID) {
  helpers::HttpOptions opt;
  opt.timeout = seconds(30);
  opt.maxBody = kReplyCap;
  DeviceLogin d{.ClientID = std::move(clientID),
                .Web = std::string(github::PublicWeb),
                .HTTP = helpers::HttpClient(opt),
                .Sleep = sleepCtx,
                .Now = [] { return std::chrono::system_clock::now(); }};
  return d;
}

Result<oauthReply> DeviceLogin::post(const Context& ctx, std::string_view path,
                                     const std::vector<helpers::HttpHeader>& fields) const {
  std::string base = Web;
  while (!base.empty() && base.back() == '/') base.pop_back();
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.body = helpers::FormEncode(fields);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"User-Agent", "quorvalith"}};
  req.maxBody = kReplyCap;
  req.cutOverCap = true;
  req.cancelled = [ctx] { return ctx.Done(); };
  auto resp = HTTP.Do(req);
  if (!resp) return Fail(resp.error());

  // Replies that may carry a key or the device code are shown only by their size.
  const std::string& body = resp->body;
  const bool secret = path.find("access_token") != std::string_view::npos ||
                      body.find("device_code") != std::string::npos;
  const std::string shown = secret ? fmt::format("({} bytes)", body.size()) : github::trunc(body);
  if (resp->status != 200) return Fail(Errorf("GitHub sign-in: HTTP {}: {}", resp->status, shown));
  auto r = decodeReply(body);
  if (!r) return Fail(Errorf("GitHub sign-in returned unexpected data: {}", shown));
  return r;
}

Result<DeviceCode> DeviceLogin::Start(const Context& ctx) const {
  auto r = post(ctx, "/login/device/code", {{"client_id", ClientID}});
  if (!r) return Fail(r.error());
  if (!r->Error.empty()) return Fail(replyErr(r->Error, r->ErrorDescription));
  if (r->DeviceCode.empty() || r->UserCode.empty() || r->VerificationURI.empty()) {
    return Fail("GitHub sign-in returned no code");
  }
  return DeviceCode{r->DeviceCode, r->UserCode, r->VerificationURI, r->ExpiresIn, r->Interval};
}

Result<UserToken> DeviceLogin::Wait(const Context& ctx, const DeviceCode& code) const {
  const Time deadline = after(Now(), code.ExpiresIn > 0 ? code.ExpiresIn : kDefaultLifetime);
  int64_t interval = std::max(code.Interval, kMinInterval);
  const std::vector<helpers::HttpHeader> fields = {{"client_id", ClientID},
                                                   {"device_code", code.DeviceCode},
                                                   {"grant_type", std::string(kGrantType)}};
  for (;;) {
    if (auto s = Sleep(ctx, seconds(interval)); !s) return Fail(s.error());
    if (Now() > deadline) return Fail(std::string(kExpired));
    auto r = post(ctx, "/login/oauth/access_token", fields);
    if (!r) return Fail(r.error());
    if (r->Error == "authorization_pending") continue;
    if (r->Error == "slow_down") {
      interval += 5;
      if (r->Interval > interval) interval = r->Interval;
      continue;
    }
    if (!r->Error.empty()) return Fail(replyErr(r->Error, r->ErrorDescription));
    if (r->AccessToken.empty()) return Fail("GitHub approved the sign-in but sent no key");
    return token(*r);
  }
}

UserToken DeviceLogin::token(const oauthReply& r) const {
  const Time now = Now();
  UserToken t{.AccessToken = r.AccessToken, .RefreshToken = r.RefreshToken};
  if (r.ExpiresIn > 0) t.ExpiresAt = after(now, r.ExpiresIn);
  if (r.RefreshTokenExpiresIn > 0) t.RefreshExpiresAt = after(now, r.RefreshTokenExpiresIn);
  return t;
}

std::string FormatTime(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<seconds>(ns);
  Timestamp ts;
  ts.unix = secs.count();
  ts.nanos = static_cast<int>((ns - secs).count());
  auto s = FormatRFC3339(ts);
  return s ? *s : "";
}

Result<std::optional<Time>> ParseTime(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<Time>{};
  if (!it->is_string()) return Fail(JsonKindError(key, "time", *it));
  auto ts = ParseRFC3339(it->get<std::string>());
  if (!ts) return Fail(ts.error());
  if (ts->IsZero()) return std::optional<Time>{};
  // Times the clock cannot hold (before 1678 or after 2262) are refused.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (ts->unix < -kLimit || ts->unix > kLimit) {
    return Fail(Errorf("{}: time out of range", key));
  }
  return std::optional<Time>(Time(std::chrono::duration_cast<Time::duration>(
      seconds(ts->unix) + std::chrono::nanoseconds(ts->nanos))));
}

void PutToken(Json& into, const UserToken& t) {
  into["access_token"] = t.AccessToken;
  if (!t.RefreshToken.empty()) into["refresh_token"] = t.RefreshToken;
  if (t.ExpiresAt) into["expires_at"] = FormatTime(*t.ExpiresAt);
  if (t.RefreshExpiresAt) into["refresh_expires_at"] = FormatTime(*t.RefreshExpiresAt);
}

Result<UserToken> TokenFromJson(const Json& j) {
  UserToken t;
  if (auto s = readText(j, "access_token", t.AccessToken); !s) return Fail(s.error());
  if (auto s = readText(j, "refresh_token", t.RefreshToken); !s) return Fail(s.error());
  auto e = ParseTime(j, "expires_at");
  if (!e) return Fail(e.error());
  t.ExpiresAt = *e;
  auto re = ParseTime(j, "refresh_expires_at");
  if (!re) return Fail(re.error());
  t.RefreshExpiresAt = *re;
  return t;
}

}  // namespace qv::ghauth
