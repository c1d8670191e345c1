#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "github/github.h"
#include "helpers/http.h"

namespace qv::ghauth {

using Time = std::chrono::system_clock::time_point;

// GitHub's answer to the start of a sign-in.
struct DeviceCode {
  std::string DeviceCode{};  // what the program polls with; never shown
  std::string UserCode{};    // what the user types on GitHub
  std::string VerificationURI{};
  int64_t ExpiresIn = 0;  // seconds until both codes expire
  int64_t Interval = 0;   // least seconds between polls
};

// The key a finished sign-in hands out. The refresh token is kept but never used: an
// expired key means signing in again.
struct UserToken {
  std::string AccessToken{};
  std::string RefreshToken{};
  std::optional<Time> ExpiresAt{};         // none: the key does not expire
  std::optional<Time> RefreshExpiresAt{};  // none: the approval does not expire

  bool operator==(const UserToken&) const = default;
};

// Every reply of the sign-in as decoded; a token reply's "expires_in" is the key's life.
struct oauthReply {
  std::string DeviceCode{};
  std::string UserCode{};
  std::string VerificationURI{};
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;
  std::string AccessToken{};
  std::string RefreshToken{};
  int64_t RefreshTokenExpiresIn = 0;
  std::string Error{};  // an OAuth error code
  std::string ErrorDescription{};
};

// Reads one reply: a JSON object whose known keys have their kinds (null reads as empty);
// other keys are ignored.
Result<oauthReply> decodeReply(std::string_view body);

// The error of an OAuth error code, in words for the user.
Error replyErr(const std::string& code, const std::string& description);

// Waits d, or fails with helpers::ErrCanceled as soon as ctx is cancelled.
Status sleepCtx(const Context& ctx, std::chrono::nanoseconds d);

// One sign-in: Start once, then Wait with the code it gave.
class DeviceLogin {
 public:
  std::string ClientID{};
  std::string Web{};  // web base; a trailing "/" is ignored
  helpers::HttpClient HTTP;
  std::function<Status(const Context&, std::chrono::nanoseconds)> Sleep{};
  std::function<Time()> Now{};

  // Asks GitHub for a device code and a user code.
  Result<DeviceCode> Start(const Context& ctx) const;
  // Polls until the user approves, denies or the code expires. A cancelled ctx ends the
  // wait with helpers::ErrCanceled, also in the middle of a request.
  Result<UserToken> Wait(const Context& ctx, const DeviceCode& code) const;

 private:
  Result<oauthReply> post(const Context& ctx, std::string_view path,
                          const std::vector<helpers::HttpHeader>& fields) const;
  UserToken token(const oauthReply& r) const;
};

// A sign-in for the client id against GitHub, with a 30 s limit per request, sleepCtx and
// the wall clock.
DeviceLogin NewDeviceLogin(std::string clientID);

// The token fields as they stand in a saved connection (keys in this order; the refresh
// token and the two times are left out when empty), and back.
void PutToken(Json& into, const UserToken& t);
Result<UserToken> TokenFromJson(const Json& j);

// Times as RFC 3339 in UTC with the fraction when there is one; absent times read as none.
std::string FormatTime(Time t);
Result<std::optional<Time>> ParseTime(const Json& j, std::string_view key);

}  // namespace qv::ghauth
