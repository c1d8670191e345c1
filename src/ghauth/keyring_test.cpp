// The real Secret Service through libsecret: gnome-keyring on a private session bus that
// the test starts with dbus-run-session, in a temporary home. The parts that need the bus run
// as KeyringChild.* in a child of this binary.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ghauth/store.h"
#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::ghauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also searched for in the child's output, where it must not appear.
constexpr const char* kKey = "ghu_KEYRINGKEY0123456789";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

// Set by runInSession. In an ordinary run of the binary the variable is missing and the
// KeyringChild tests skip themselves, as they would otherwise use whatever session they find.
bool inChild() { return std::getenv("QV_KEYRING_CHILD") != nullptr; }

// Saved is left unset because the store stamps it on each save.
Connection sample() {
  Connection c;
  c.Login = "octocat";
  c.ClientID = "Iv1.client";
  c.Created = std::chrono::system_clock::now();
  c.Token.AccessToken = kKey;
  return c;
}

// No bus, no display: nothing to reach and nothing started.
void isolate(testing::TempHome& home) {
  // The display variables go as well, because without an address GLib can try to start a bus
  // through the X display.
  for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
    home.SetEnv(v, std::nullopt);
  }
}

// A session bus of our own that activates no service: what the test wants running, it
// starts itself.
fs::path busConfig(const testing::TempHome& home) {
  // The socket and the configuration both lie under the temporary home, so parallel runs do not
  // meet on one bus.
  const fs::path dir = home.Root() / "bus";
  fs::create_directories(dir);
  const fs::path conf = dir / "session.conf";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before its path is returned. The configuration names no service directory, which
  // is what rules out activation.
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                         "busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << dir.string()
                      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  return conf;
}

// Runs the KeyringChild tests named by filter inside a private session bus; script runs
// first in that session, then the child ("$0").
void runInSession(testing::TempHome& home, const std::string& script, const std::string& filter) {
  for (const char* tool : {kDbusRunSession, kKeyringDaemon}) {
    // A skip or a failed ASSERT leaves only this function, not the test that called it, so callers
    // make this call their last step.
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (see dev.sh)";
  }
  // The variable reaches the child through the environment that the session and the shell inherit.
  home.SetEnv("QV_KEYRING_CHILD", "1");
  // The link is resolved here, since inside the shell the same path would name the shell.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path out = home.Root() / "child.out";
  // The shell takes the argument after the script as $0, which is this binary. The exec puts it in
  // the shell's place, so its exit code is the one seen here; a script that fails first ends with
  // its own code, 3.
  testing::ChildProcess child(kDbusRunSession,
                              {"--config-file=" + busConfig(home).string(), "--", "/bin/sh", "-c",
                               script + "\nexec \"$0\" --gtest_filter=" + filter, self.string()},
                              out);
  ASSERT_TRUE(child.started());
  auto code = child.wait(120s);
  // Read before the checks, so that each failure can show what the child printed.
  const std::string text = testing::ReadFile(out);
  ASSERT_TRUE(code) << "the keyring session did not finish:\n" << text;
  EXPECT_EQ(*code, 0) << text;
  // The exit code is not enough: a skipped test, or a filter that matches nothing, also ends with
  // 0.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

// The password comes through a pipe without a newline, and the daemon uses it to create and unlock
// a login keyring in the temporary home. What it prints is dropped to keep it out of the child's
// output.
constexpr const char* kUnlock =
    "printf pw | /usr/bin/gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3";

TEST(SecretService, NoSessionBusIsNoKeychain) {
  testing::TempHome home;
  isolate(home);
  auto got = SecretServiceRing()->Get("QuorValith", "github.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoKeychain)) << got.error().Text();

  // The same condition must not fail a save: the store goes on to its file.
  auto where = Open(home.DataDir().string()).Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "a private file");
}

TEST(SecretService, UnlockedKeyringOnAPrivateBus) {
  testing::TempHome home;
  isolate(home);
  runInSession(home, kUnlock, "KeyringChild.Unlocked");
}

TEST(SecretService, BusWithoutAKeyring) {
  testing::TempHome home;
  isolate(home);
  // The colon is the shell's empty command: the bus runs, but nobody on it owns the name of the
  // secret service.
  runInSession(home, ":", "KeyringChild.NoService");
}

TEST(SecretService, KeyringWithNoUnlockedCollection) {
  testing::TempHome home;
  isolate(home);
  runInSession(home,
               "/usr/bin/gnome-keyring-daemon --start --components=secrets >/dev/null || exit 3",
               "KeyringChild.Locked");
}

TEST(KeyringChild, Unlocked) {
  if (!inChild()) GTEST_SKIP() << "runs inside SecretService.UnlockedKeyringOnAPrivateBus";
  const std::string data = std::getenv("QUORVALITH_HOME");
  Store s = Open(data);
  auto where = s.Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "the system keychain");
  // The connection must not be in both places after a save to the keychain.
  EXPECT_FALSE(fs::exists(s.Path));

  auto got = s.Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Place, "the system keychain");
  EXPECT_EQ(got->Conn.Login, "octocat");
  EXPECT_EQ(got->Conn.Token.AccessToken, kKey);

  // One item, found by its service and account.
  auto raw = SecretServiceRing()->Get("QuorValith", "github.com");
  // Goes round the store, so the literal names check which service and account the store really
  // uses.
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(decode(*raw).value().Login, "octocat");
  // A keychain that answers but has no such item must be told apart from having no keychain.
  auto other = SecretServiceRing()->Get("QuorValith", "example.com");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrNotFound)) << other.error().Text();

  // The save left no file, so with the item gone the store has nothing to load.
  ASSERT_TRUE(SecretServiceRing()->Delete("QuorValith", "github.com"));
  auto gone = s.Load();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotConnected)) << gone.error().Text();
}

TEST(KeyringChild, NoService) {
  if (!inChild()) GTEST_SKIP() << "runs inside SecretService.BusWithoutAKeyring";
  auto got = SecretServiceRing()->Get("QuorValith", "github.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoKeychain)) << got.error().Text();

  Store s = Open(std::getenv("QUORVALITH_HOME"));
  auto where = s.Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "a private file");
  // Loading must get past the missing keychain and reach the file.
  EXPECT_EQ(s.Load().value().Place, "a private file");
}

TEST(KeyringChild, Locked) {
  if (!inChild()) GTEST_SKIP() << "runs inside SecretService.KeyringWithNoUnlockedCollection";
  Store s = Open(std::getenv("QUORVALITH_HOME"));
  auto where = s.Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "a private file");
  // The keychain has no item to give here, so the load has to go on to the file written above.
  auto got = s.Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Place, "a private file");
}

}  // namespace
}  // namespace qv::ghauth
