/*
 * Exercises a local HTTP API served over a Unix socket, from the choice of socket path up to
 * long-lived event streams. Most tests run a real server on its own thread over a fresh home
 * folder with a fake backend, then talk to it through Client or through raw sockets that send
 * broken or unfinished requests. The backend's call count shows which requests got past the
 * server, and its error table and event hub drive the replies. Server and test share one process,
 * so descriptor counts cover both ends, and each server must be shut down before its thread is
 * joined.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "localapi/client.h"
#include "localapi/fake_backend.h"
#include "localapi/server.h"
#include "localapi/transport.h"
#include "testing/child.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Connects without any of Client's checks, so a test can send whatever bytes it likes. Returns -1
// when the connect fails; otherwise the caller owns the descriptor and closes it.
int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves the last zero from the initialiser in place,
  // so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The number of bytes sent before the peer refused more.
size_t sendAll(int fd, std::string_view s) {
  size_t sent = 0;
  while (!s.empty()) {
    // A write to a closed peer would normally raise SIGPIPE and end the whole test process; with
    // MSG_NOSIGNAL it returns an error, which ends the loop.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    s.remove_prefix(static_cast<size_t>(n));
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Descriptors this process holds.
size_t openDescriptors() {
  // The scan's own descriptor is listed as well. It appears in each reading, so it cancels out
  // when two counts are compared.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Reads until the text holds want (or, with want empty, until the peer closes); gives up
// after a generous wait so a broken server fails the test instead of hanging it.
std::string readUntil(int fd, const std::string& want = "") {
  std::string got;
  char buf[65536];
  auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < giveUp) {
    // The search covers everything gathered so far, so text split over two reads is still found.
    // Bytes that arrived after it in the same read are returned too, and a later call on this
    // descriptor will not see them.
    if (!want.empty() && got.find(want) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    // The short wait brings the loop back to its deadline ten times a second even when the peer is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// For a forked child, which must not allocate: true when the peer closes (or ten seconds
// pass) without having sent a single byte.
bool peerSentNothing(int fd) {
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return true;
  // Zero means the peer closed and a negative result means the connection failed; in neither case
  // did a byte arrive.
  return ::recv(fd, buf, sizeof buf, 0) <= 0;
}

// A server on a fresh home folder, running until the object goes.
class Live {
 public:
  explicit Live(ServerOptions opts = {}) : srv(b, opts) {
    home = (dir.Path() / "home").string();
    auto l = Listen(home);
    if (!l) throw std::runtime_error(l.error().Text());
    path = l->Path();
    // The listener is moved into the thread's closure and from there into Serve, which is why the
    // lambda has to be mutable. When Listen fails, the constructor throws before this point, so no
    // thread is left running.
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  }
  ~Live() {
    // Shutdown makes Serve return, which lets the join finish. Destroying a thread that is still
    // joinable would terminate the process.
    srv.Shutdown(200ms);
    thread.join();
  }
  testing::TempDir dir;
  std::string home;
  std::string path;
  FakeBackend b;
  Server srv;
  std::thread thread;
};

// Spellings that lead to the same folder (a trailing slash, a doubled slash, "x/..", a relative
// path) must give the same socket, or client and server would miss each other.
TEST(EndpointTest, OneNamePerHomeFolder) {
  testing::TempDir dir;
  const std::string home = (dir.Path() / "h").string();
  const std::string plain = Endpoint(home);
  EXPECT_EQ(plain, home + "/guard/api.sock");
  EXPECT_EQ(Endpoint(home + "/"), plain);
  EXPECT_EQ(Endpoint(home + "/x/.."), plain);
  EXPECT_EQ(Endpoint(dir.Path().string() + "//h"), plain);
  EXPECT_NE(Endpoint(home + "2"), plain);
  // The working directory belongs to the whole process, so it is put back once the relative path
  // has been resolved.
  auto cwd = fs::current_path();
  fs::current_path(dir.Path());
  EXPECT_EQ(Endpoint("h"), plain);
  fs::current_path(cwd);
  const std::string digest = FolderDigest(home);
  // The digest becomes part of a socket file name, so its length is fixed at 12 and it holds
  // lowercase hex digits only.
  EXPECT_EQ(digest.size(), 12u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(EndpointTest, TooLongForASocketAddressFallsBackToTheRuntimeFolder) {
  testing::TempHome th;
  th.SetEnv("XDG_RUNTIME_DIR", th.Root().string() + "/run");
  // A Unix socket address on Linux has room for 108 bytes of path, so 120 letters alone already
  // rule out a socket inside the home folder.
  const std::string home = th.Root().string() + "/" + std::string(120, 'h');
  EXPECT_EQ(Endpoint(home), fmt::format("{}/run/quorvalith-{}-{}.sock", th.Root().string(),
                                        ::geteuid(), FolderDigest(home)));
  fs::create_directories(th.Root() / "run");
  // Owner-only access is set explicitly, so the umask has no say in the mode that Listen finds.
  fs::permissions(th.Root() / "run", fs::perms::owner_all);
  FakeBackend b;
  Server srv(b);
  auto l = Listen(home);
  ASSERT_TRUE(l) << l.error().Text();
  std::thread t([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  Client c(home);
  Json st;
  EXPECT_TRUE(c.send(5s, "GET", "/v1/status", nullptr, &st));
  srv.Shutdown(100ms);
  t.join();
}

// Without a runtime folder, or with one too long itself, server and client meet at a short
// path in a private folder of the user's own below the temporary folder.
TEST(EndpointTest, ShortFallbackWithoutARuntimeFolder) {
  testing::TempHome th;
  testing::TempDir tmp;
  // ShortSocketRoot is shared by the whole process. It points at a temporary folder for this test
  // and is put back at the end.
  const std::string savedRoot = ShortSocketRoot;
  ShortSocketRoot = tmp.Path().string();
  const std::string home = th.Root().string() + "/" + std::string(120, 'h');
  const std::string folder = fmt::format("{}/quorvalith-{}", tmp.Path().string(), ::geteuid());
  const std::string want = folder + "/" + FolderDigest(home) + ".sock";
  // The runtime folder is too long as well: 100 letters plus "/quorvalith-", at least one digit of
  // user id, a dash, 12 digits of digest and ".sock" come to 131 bytes or more, over the 108
  // available.
  th.SetEnv("XDG_RUNTIME_DIR", th.Root().string() + "/" + std::string(100, 'r'));
  EXPECT_EQ(Endpoint(home), want);
  th.SetEnv("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(Endpoint(home), want);

  // A folder anyone may enter is refused by both ends.
  fs::create_directories(folder);
  // This gives mode 0750: group access alone is enough for Listen to refuse the folder.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto refused = Listen(home);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotOwner)) << refused.error().Text();
  // With the loose folder gone, the next Listen has to create it itself, and the mode checked
  // below is the one it chose.
  fs::remove(folder);

  {
    FakeBackend b;
    Server srv(b);
    auto l = Listen(home);
    ASSERT_TRUE(l) << l.error().Text();
    // lstat looks at the entry itself, so a symbolic link would show its own mode instead of that
    // of its target.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::thread t([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
    Client c(home);
    Json reply;
    EXPECT_TRUE(c.send(5s, "GET", "/v1/status", nullptr, &reply));
    // The server is still listening here, so the refusal can only come from the check on the
    // dialling side.
    fs::permissions(folder, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    auto dial = Dial(home);
    ASSERT_FALSE(dial);
    EXPECT_TRUE(dial.error().Is(ErrNotOwner)) << dial.error().Text();
    fs::permissions(folder, fs::perms::owner_all);
    srv.Shutdown(100ms);
    t.join();
  }
  ShortSocketRoot = savedRoot;
}

TEST(ListenTest, PrivateFolderAndSocketAndOneGuardOnly) {
  testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  fs::create_directories(home + "/guard");
  fs::permissions(home + "/guard", fs::perms::all);  // loose modes are tightened
  auto first = Listen(home);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((home + "/guard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both listeners live in the same process, so the exclusion has to work within one process and
  // not just between two.
  auto second = Listen(home);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAnotherGuard));
  // rfind with position 0 tests for a prefix: the message starts with the sentinel's text and may
  // go on with details.
  EXPECT_EQ(second.error().Text().rfind(ErrAnotherGuard.text, 0), 0u);
  EXPECT_TRUE(fs::exists(first->Path()));  // the loser leaves the socket alone

  // Close must both remove the socket file and give up the claim on the home folder; the last
  // Listen fails if either is left behind.
  first->Close();
  EXPECT_FALSE(fs::exists(Endpoint(home)));
  EXPECT_TRUE(Listen(home));
}

TEST(ClientTest, RoundTripNotesVersionAndMarksReviewed) {
  Live live;
  Client c(live.home);
  // The version is learned from replies, so it is empty until the first one has arrived.
  EXPECT_EQ(c.Version(), "");
  live.b.marked = 4;
  auto n = c.MarkReviewed({"a|b|c"}, false);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(live.b.LastCall(), "MarkReviewed a|b|c");
  EXPECT_EQ(c.Version(), "1.2.3");

  // No keys and not all sends {}; the guard decides what that means.
  live.b.errors["MarkReviewed"] = Error(ErrInvalid);
  n = c.MarkReviewed({}, false);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrInvalid));
  EXPECT_EQ(live.b.LastCall(), "MarkReviewed");

  // An error reply's version header replaces the stored one too.
  live.b.version = "2.0.0";
  EXPECT_FALSE(c.send(5s, "POST", "/v1/alerts/reviewed", nullptr, nullptr));
  EXPECT_EQ(c.Version(), "2.0.0");
}

TEST(ClientTest, EveryErrorCodeComesBackAsItsSentinel) {
  Live live;
  Client c(live.home);
  const Sentinel* sentinels[] = {&ErrBusy,     &ErrPaused,    &ErrInvalid,    &ErrDeclined,
                                 &ErrNotFound, &ErrNoDisplay, &ErrSecretFile, &ErrNotThisRun};
  Json body{{"batch", "b"}};
  for (const Sentinel* s : sentinels) {
    SCOPED_TRACE(s->text);
    // The error goes from the backend through the server's reply and back through the client's
    // decoding. Kind and text must both survive the trip.
    live.b.errors["AckAlerts"] = MakeError(*s);
    auto ok = c.send(5s, "POST", "/v1/alerts/ack", &body, nullptr);
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error().Is(*s));
    EXPECT_EQ(ok.error().Text(), MakeError(*s).Text());
  }
  // An error without a sentinel becomes a plain 500 marked "internal"; its own text, "boom", does
  // not reach the client.
  live.b.errors["AckAlerts"] = Error("boom");
  auto ok = c.send(5s, "POST", "/v1/alerts/ack", &body, nullptr);
  EXPECT_EQ(ok.error().Text(), "guard error (500): internal");

  ok = c.send(5s, "GET", "/v1/unknown", nullptr, nullptr);
  EXPECT_TRUE(ok.error().Is(ErrNotFound));
  ok = c.send(5s, "DELETE", "/v1/status", nullptr, nullptr);
  EXPECT_EQ(ok.error().Text(), "guard error (405)");
}

// A known code yields its sentinel's text without the status, as "busy" does. An unknown code is
// shown after the status, and an empty code or a plain-text body leaves the status alone, except
// that a plain 404 reads "not found". The message field is not shown in any row.
TEST(ClientTest, DecodeErrorTable) {
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {404, "404 page not found\n", "not found"},
      {405, "Method Not Allowed\n", "guard error (405)"},
      {400, R"({"error":"","message":"x"})", "guard error (400)"},
      {418, R"({"error":"teapot","message":"x"})", "guard error (418): teapot"},
      {503, R"({"error":"network","message":"x"})", "guard error (503): network"},
      {409, R"({"error":"busy"})", "another confirmation is open; try again shortly"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.status, c.body).Text(), c.text);
  // The code decides the kind even when the status is 404, yet the error still counts as not
  // found.
  Error e = decodeError(404, R"({"error":"secret_file","message":"m"})");
  EXPECT_TRUE(e.Is(ErrSecretFile));
  EXPECT_TRUE(IsNotFound(e));
}

TEST(ClientTest, ResultBodiesAreCappedDiscardedOnesAreNot) {
  Live live;
  // The string is 17 MiB, more than the client keeps of a result. The JSON is therefore cut off
  // inside it and decoding fails, while the second request asks for no result and succeeds.
  live.b.status.ScanCurrent = std::string(17 << 20, 'x');
  Client c(live.home);
  Json result;
  auto ok = c.send(20s, "GET", "/v1/status", nullptr, &result);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "unexpected end of JSON input");
  EXPECT_TRUE(c.send(20s, "GET", "/v1/status", nullptr, nullptr));
}

TEST(ClientTest, NoGuardIsATransportFailure) {
  testing::TempDir dir;
  Client c((dir.Path() / "home").string());
  auto ok = c.send(1s, "GET", "/v1/status", nullptr, nullptr);
  ASSERT_FALSE(ok);
  // A missing guard must not look like one that belongs to somebody else.
  EXPECT_FALSE(ok.error().Is(ErrNotOwner));
  EXPECT_NE(ok.error().Text().find("dial unix"), std::string::npos);
}

TEST(ClientTest, LooseModesAreRefusedBeforeAnythingIsWritten) {
  Live live;
  Client c(live.home);
  const std::string guard = live.home + "/guard";
  // One entry is loosened at a time, the socket to 0602 and then the folder to 0770, and tightened
  // again before the next case, so each refusal has a single cause.
  const struct {
    std::string path;
    fs::perms loose;
    fs::perms tight;
  } cases[] = {
      {live.path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write,
       fs::perms::owner_read | fs::perms::owner_write},
      {guard, fs::perms::owner_all | fs::perms::group_all, fs::perms::owner_all},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    fs::permissions(k.path, k.loose);
    auto ok = c.send(5s, "GET", "/v1/status", nullptr, nullptr);
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error().Is(ErrNotOwner));
    fs::permissions(k.path, k.tight);
  }
  EXPECT_EQ(live.b.CallCount(), 0);
  // With the modes put right the same client is served.
  EXPECT_TRUE(c.send(5s, "GET", "/v1/status", nullptr, nullptr));
}

TEST(ForeignUserTest, ServerClosesAnotherUsersConnectionUnanswered) {
  // Switching to another user takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a child as another user";
  Live live;
  // Open the way to the socket so that only the peer check stands between.
  for (const auto& p : {live.dir.Path(), fs::path(live.home), fs::path(live.home) / "guard"}) {
    ::chmod(p.c_str(), 0711);
  }
  ::chmod(live.path.c_str(), 0666);
  // The path is built before the child starts. The child then uses only this string, literals and
  // stack buffers, because the server's threads could hold the allocator's lock at the moment of a
  // fork.
  const std::string path = live.path;
  // The child's result tells the cases apart: 0 for a close without an answer, 1 for any bytes
  // received, 2 when it could not even connect.
  auto code = testing::AsNobody([&path] {
    int fd = rawConnect(path);
    if (fd < 0) return 2;
    sendAll(fd, "GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
    return peerSentNothing(fd) ? 0 : 1;
  });
  if (!code) GTEST_SKIP() << "cannot change users here";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(live.b.CallCount(), 0);
}

TEST(ForeignUserTest, ClientRefusesASocketServedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a child as another user";
  testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  const std::string guard = home + "/guard";
  fs::create_directories(guard);
  ::chmod(dir.Path().c_str(), 0711);
  ::chmod(home.c_str(), 0711);
  ::chmod(guard.c_str(), 0777);
  const std::string path = Endpoint(home);
  // The address is filled in before the fork so that the child needs nothing but system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The child writes one byte here after listen succeeds, so the parent changes the socket file's
  // owner and mode only once the file exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user id last, since a process that has given up root may no longer
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0) {
      ::_exit(98);
    }
    (void)!::write(ready[1], "x", 1);
    pollfd p{l, POLLIN, 0};
    // Exit code 3 means no client connected at all. The 0 expected at the end therefore proves
    // that the client did connect and then wrote nothing.
    if (::poll(&p, 1, 10000) <= 0) ::_exit(3);
    int c = ::accept(l, nullptr, nullptr);
    ::_exit(peerSentNothing(c) ? 0 : 1);  // 0: the client wrote nothing
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1) << "child could not listen";
  // Make the files look like ours: only the peer check can tell.
  ::chmod(guard.c_str(), 0700);
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
  ::chmod(path.c_str(), 0600);
  Client c(home);
  auto ok = c.send(5s, "GET", "/v1/status", nullptr, nullptr);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 99) GTEST_SKIP() << "cannot change users here";
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Is(ErrNotOwner));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(EventStreamTest, EventsArriveAsDataLinesAndPingsKeepItAlive) {
  Live live(ServerOptions{.headerTimeout = 5000ms, .ping = 100ms});
  int fd = rawConnect(live.path);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("X-QuorValith-API: 1"), std::string::npos);
  // Waiting for the subscription makes sure the events published below have a receiver.
  ASSERT_TRUE(testing::Eventually([&] { return live.b.hub.Subscribers() == 1; }));
  live.b.hub.Publish("status");
  live.b.hub.Publish("scan.done", Json{{"critical", 1}, {"high", 0}, {"repos", 3}, {"warning", 2}});
  // The end of the second event is awaited, so both events are in the text by then. Pings may fall
  // between them, which is why the checks search instead of comparing the whole.
  std::string got = readUntil(fd, "\"warning\":2}}\n\n");
  EXPECT_NE(got.find("data: {\"type\":\"status\"}\n\n"), std::string::npos);
  EXPECT_NE(
      got.find("data: {\"type\":\"scan.done\",\"data\":{\"critical\":1,\"high\":0,\"repos\":3,"
               "\"warning\":2}}\n\n"),
      std::string::npos);
  EXPECT_NE(readUntil(fd, ": ping\n\n").find(": ping\n\n"), std::string::npos);
  ::close(fd);
  // The hub has to drop the subscriber after the client hangs up, or closed streams would pile up.
  EXPECT_TRUE(testing::Eventually([&] { return live.b.hub.Subscribers() == 0; }));
}

TEST(EventStreamTest, ASubscriberThatNeverReadsLosesEventsNotTheServer) {
  Live live;
  int fd = rawConnect(live.path);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return live.b.hub.Subscribers() == 1; }));
  // 2000 events of 64 KiB make 125 MiB, far more than the socket buffers take in, so some must be
  // dropped for a client that does not read.
  const Json big{{"text", std::string(64 << 10, 'x')}};
  bool allTaken = true;
  // The call stands to the left of && so that it still runs after an earlier event was dropped.
  for (int i = 0; i < 2000; ++i) allTaken = live.b.hub.PublishAll("note", big) && allTaken;
  EXPECT_FALSE(allTaken);
  Client c(live.home);
  EXPECT_TRUE(c.send(5s, "GET", "/v1/status", nullptr, nullptr));
  ::close(fd);
  // Shutting the server down with the stream open ends it too (the Live destructor).
}

TEST(EventStreamTest, ShutdownEndsOpenStreams) {
  // Held by pointer so that the server can be stopped in the middle of the test while the client's
  // end stays open.
  auto live = std::make_unique<Live>();
  int fd = rawConnect(live->path);
  sendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return live->b.hub.Subscribers() == 1; }));
  // The response head is taken off first; anything read after the reset would then be something
  // the server sent on its way out.
  readUntil(fd, "\r\n\r\n");
  live.reset();
  EXPECT_EQ(readUntil(fd), "");  // the server closed the stream
  ::close(fd);
}

TEST(RobustnessTest, BadClientsNeverStopTheServer) {
  Live live(ServerOptions{.headerTimeout = 300ms, .ping = 15000ms});
  Client c(live.home);

  int slow = rawConnect(live.path);
  sendAll(slow, "GET /v1/sta");
  // Another client is served while the first one is still holding back its request line.
  EXPECT_TRUE(c.send(5s, "GET", "/v1/status", nullptr, nullptr));
  EXPECT_EQ(readUntil(slow), "");  // closed at the header time limit, unanswered
  ::close(slow);

  int bad = rawConnect(live.path);
  sendAll(bad, "HELLO THERE\r\n\r\n");
  EXPECT_EQ(readUntil(bad).rfind("HTTP/1.1 400", 0), 0u);
  ::close(bad);

  // A 2 MiB header may be rejected or simply cut off; what counts is that the API's own header
  // does not appear in whatever comes back.
  int huge = rawConnect(live.path);
  sendAll(huge, "GET /v1/status HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(readUntil(huge).find("X-QuorValith"), std::string::npos);
  ::close(huge);

  int big = rawConnect(live.path);
  const std::string body(10 << 20, ' ');
  // Writing 10 MiB can block once the server stops reading, so it happens on its own thread while
  // this one waits for the reply.
  std::thread writer([&] {
    sendAll(big, fmt::format("POST /v1/history/restore HTTP/1.1\r\nHost: x\r\nContent-Length: {}"
                             "\r\n\r\n{}",
                             body.size(), body));
  });
  std::string reply = readUntil(big, "}\n");
  EXPECT_NE(reply.find("400 Bad Request"), std::string::npos);
  EXPECT_NE(reply.find(R"({"error":"invalid","message":"invalid request"})"), std::string::npos);
  ::shutdown(big, SHUT_RDWR);
  // The shutdown just above makes a send that is still blocked fail, so this join cannot hang on
  // it.
  writer.join();
  ::close(big);
  EXPECT_EQ(live.b.CallCount(), 1);  // only the one good status request

  std::atomic<int> okCount{0};
  std::vector<std::thread> clients;
  // All 100 threads share one Client, so its send has to work from several threads at once.
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&] {
      Json st;
      if (c.send(20s, "GET", "/v1/status", nullptr, &st)) ++okCount;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(okCount.load(), 100);
}

// Stalled clients cannot take the server's descriptors and threads: at the limit the oldest
// connection still waiting for its request gives way, and the owner's request is answered.
TEST(RobustnessTest, ConnectionsAreCappedAndStalledOnesGiveWay) {
  // Both time limits are far longer than the 30 seconds the real request gets, so only the
  // connection limit can make a stalled client give way.
  Live live(ServerOptions{
      .headerTimeout = 60000ms, .ping = 15000ms, .bodyTimeout = 60000ms, .maxConns = 8});
  // Taken with the server already up. The bound below allows 200 client ends plus 2 * 8 + 4 = 20
  // more; a server that kept all 200 connections would add about 200 instead.
  const size_t before = openDescriptors();
  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    int fd = rawConnect(live.path);
    ASSERT_GE(fd, 0) << i;
    // Half hold back the rest of the request head, half the body.
    sendAll(fd, i % 2 == 0 ? "GET /v1/sta"
                           : "POST /v1/pause HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{");
    stalled.push_back(fd);
  }
  Client c(live.home);
  Json st;
  EXPECT_TRUE(c.send(30s, "GET", "/v1/status", nullptr, &st));
  // The test's own 200 ends, and on the server's side no more than the limit's worth.
  EXPECT_TRUE(testing::Eventually([&] { return openDescriptors() <= before + 200 + 2 * 8 + 4; }))
      << openDescriptors() - before;
  // The oldest stalled ones were closed unanswered; the newest still wait.
  EXPECT_EQ(readUntil(stalled.front()), "");
  pollfd p{stalled.back(), POLLIN, 0};
  // Zero means the wait ran out. A reply or a close would both have woken the poll, so this
  // connection is still held open.
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(live.b.CallCount(), 1);
}

// A body that never comes ends at its time limit with the error reply; nothing is called.
TEST(RobustnessTest, ABodyThatNeverComesEndsAtItsTimeLimit) {
  Live live(ServerOptions{.headerTimeout = 60000ms, .ping = 15000ms, .bodyTimeout = 300ms});
  int fd = rawConnect(live.path);
  ASSERT_GE(fd, 0);
  // The header promises 100 bytes and only 5 follow, so the server is left waiting in the middle
  // of the body.
  sendAll(fd, "POST /v1/pause HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"min");
  std::string reply = readUntil(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"error":"invalid","message":"invalid request"})"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(live.b.CallCount(), 0);
}

// A client that writes its whole oversized body before it reads gets the reply, not a reset.
TEST(RobustnessTest, AnOversizedBodyStillGetsItsReply) {
  Live live;
  int fd = rawConnect(live.path);
  ASSERT_GE(fd, 0);
  const std::string body(4 << 20, ' ');
  const std::string request =
      fmt::format("POST /v1/history/restore HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                  body.size(), body);
  // The full count shows that the server went on taking the 4 MiB body instead of closing early; a
  // reset at that point could cost the client the reply.
  EXPECT_EQ(sendAll(fd, request), request.size());
  std::string reply = readUntil(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find(R"({"error":"invalid","message":"invalid request"})"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(live.b.CallCount(), 0);
}

// An event stream whose client stops reading is given up once a write waits past the limit.
TEST(RobustnessTest, AStreamThatIsNotReadIsGivenUp) {
  Live live(ServerOptions{.headerTimeout = 5000ms, .ping = 15000ms, .bodyTimeout = 300ms});
  int fd = rawConnect(live.path);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return live.b.hub.Subscribers() == 1; }));
  const Json big{{"text", std::string(64 << 10, 'x')}};
  // The loop stops as soon as the subscriber is gone. At most it sends 200 * 64 KiB = 12.5 MiB,
  // spread over two seconds or more, so a blocked write has time to pass the 300 ms limit.
  for (int i = 0; i < 200 && live.b.hub.Subscribers() == 1; ++i) {
    live.b.hub.Publish("note", big);
    std::this_thread::sleep_for(10ms);
  }
  // The client's descriptor is still open here, so the subscription ended by the server's decision
  // and not because the client hung up.
  EXPECT_TRUE(testing::Eventually([&] { return live.b.hub.Subscribers() == 0; }));
  ::close(fd);
}

}  // namespace
}  // namespace qv::localapi
