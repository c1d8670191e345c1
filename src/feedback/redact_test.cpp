#include <gtest/gtest.h>

#include <string>

#include "feedback/feedback.h"

namespace qv::feedback {
namespace {

// Token-shaped test values are put together at run time, so no file of the project looks
// like it holds a real secret.
std::string rep(char c, size_t n) { return std::string(n, c); }
std::string ghClassic() { return "gh" + std::string("p_") + rep('a', 36); }
std::string awsKey() { return "AK" + std::string("IA") + "ABCDEFGHIJ123456"; }
std::string npmToken() { return "np" + std::string("m_") + rep('Z', 36); }

struct Case {
  const char* name;
  Redactor r;
  std::string in;
  std::string want;
};

TEST(RedactorText, MasksSecretsAndPersonalData) {
  const std::string jwt =
      "ey" + std::string("J") + rep('a', 10) + ".eyJ" + rep('b', 10) + "." + rep('c', 12);
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\nxyz\n-----END RSA PRIVATE KEY-----";
  const Case cases[] = {
      {"classic token and AWS key",
       {},
       "t=" + ghClassic() + " k " + awsKey(),
       "t=<redacted> k <redacted>"},
      {"fine-grained token",
       {},
       "github" + std::string("_pat_") + rep('x', 30) + "_" + rep('y', 20),
       "<redacted>"},
      {"slack token", {}, "xo" + std::string("xb-") + "1234-5678-abcdef", "<redacted>"},
      {"secret API key",
       {},
       "key sk" + std::string("-") + rep('q', 24) + " end",
       "key <redacted> end"},
      {"supabase key", {}, "sb" + std::string("_secret_") + rep('k', 20), "<redacted>"},
      {"json web token", {}, "Authorization " + jwt, "Authorization <redacted>"},
      {"private key block", {}, "before\n" + pem + "\nafter", "before\n<redacted>\nafter"},
      {"npm token", {}, "npm publish --otp 1 " + npmToken(), "npm publish --otp 1 <redacted>"},
      {"password of eight letters", {}, "password=abcdefgh", "password=<redacted>"},
      {"password of three letters", {}, "password=abc", "password=abc"},
      {"key in capitals with colon", {}, "PASSWORD: abcdefgh", "PASSWORD: <redacted>"},
      {"json line",
       {},
       R"({"Password": "abcdefgh", "n": 1})",
       R"({"Password": "<redacted>", "n": 1})"},
      {"key ending in token", {}, "_authToken=abcdef123", "_authToken=<redacted>"},
      {"authorization scheme",
       {},
       "-H 'Authorization: Bearer abcdef123'",
       "-H 'Authorization: Bearer <redacted>'"},
      {"basic credentials",
       {},
       "authorization=Basic dXNlcjpwYXNz",
       "authorization=Basic <redacted>"},
      {"webhook url key",
       {},
       R"("webhook_url": "https://hooks.example/x")",
       R"("webhook_url": "<redacted>")"},
      {"url credentials",
       {},
       "git clone https://bob:s3cret@example.com/r.git",
       "git clone https://<redacted>@example.com/r.git"},
      {"windows home in json",
       {"C:\\Users\\bob", "", ""},
       R"({"path":"C:\\Users\\bob\\x.js"})",
       R"({"path":"~\\x.js"})"},
      {"home folder", {"/home/bob", "", ""}, "/home/bob/src/x.js", "~/src/x.js"},
      {"root is never home", {"/", "", ""}, "/etc/hosts", "/etc/hosts"},
      {"user as a word", {"", "bob", ""}, "C:\\Users\\bob", "C:\\Users\\<user>"},
      {"user inside longer words",
       {"", "bob", ""},
       "bobby bob.smith bob_x x-bob",
       "bobby bob.smith bob_x x-bob"},
      {"user next to itself", {"", "bob", ""}, "bob bob", "<user> <user>"},
      {"user is case-sensitive", {"", "bob", ""}, "Bob", "Bob"},
      {"two-letter user", {"", "al", ""}, "al", "al"},
      {"host name", {"", "", "devbox"}, "on devbox.local", "on <host>.local"},
      {"two-letter host", {"", "", "pc"}, "pc", "pc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.Text(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::feedback
