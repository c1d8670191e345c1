#include "helpers/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/trail.h"
#include "helpers/pathmatch.h"
#include "testing/temp_home.h"

namespace qv::helpers {
namespace {

namespace fs = std::filesystem;

std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

void makeSparse(const fs::path& p, off_t size) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

TEST(Tables, HoldTheFixedEntries) {
  EXPECT_EQ(FontExts.size(), 5u);
  EXPECT_EQ(AssetMagic.size(), 11u);
  EXPECT_EQ(DictExts.size(), 1u);
  EXPECT_EQ(TextExts.size(), 27u);
  EXPECT_EQ(WebCodeExts.size(), 10u);
  ASSERT_EQ(SkipDirs.size(), 32u);
  EXPECT_EQ(*SkipDirs.begin(), "node_modules");
  EXPECT_EQ(*(SkipDirs.end() - 1), "Local Storage");
  EXPECT_TRUE(SkipDirs.contains("Code Cache"));
  EXPECT_FALSE(SkipDirs.contains("Node_Modules"));  // exact comparison
  EXPECT_TRUE(TextExts.contains(".jsonc"));
  EXPECT_FALSE(TextExts.contains(".JS"));
  for (const auto& e : WebCodeExts) EXPECT_TRUE(TextExts.contains(e)) << e;
  for (const auto& e : FontExts) EXPECT_TRUE(AssetMagic.contains(e)) << e;
}

TEST(Tables, MagicNumbers) {
  std::string eot(34, 'x');
  eot += "LP";
  struct Case {
    std::string ext;
    std::string data;
    bool pass;
  } cases[] = {
      {".png", "\x89PNG\r\n\x1a\n", true},
      {".png", "PNG", false},
      {".ttf", std::string("\x00\x01\x00\x00rest", 8), true},
      {".ttf", "true....", true},
      {".otf", "OTTO", true},
      {".woff2", "wOFF", false},
      {".woff", "wOFF", true},
      {".eot", eot, true},
      {".eot", "LP", false},
      {".jpeg", "\xFF\xD8\xFF\xE0", true},
      {".gif", "GIF89a", true},
      {".gif", "GIF88a", false},
      {".ico", std::string("\x00\x00\x02\x00", 4), true},
      {".webp", "RIFF....WEBP", true},
      {".webp", "", false},
  };
  for (const auto& c : cases) {
    bool any = false;
    for (const Magic& m : AssetMagic.at(c.ext)) any = any || m.Matches(c.data);
    EXPECT_EQ(any, c.pass) << c.ext << " " << c.data;
  }
}

TEST(Regexes, CompileAndMatch) {
  const RE2* all[] = {&paddedCodeRe(),      &blankRunRe(),        &hexNameRe(),
                      &rotationLoopRe(),    &parseIntHexNameRe(), &hexEscapeRe(),
                      &unicodeEscapeRe(),   &fromCharCodeRe(),    &packedLiteralRe(),
                      &disguisedNumberRe(), &longHexStringRe()};
  for (const RE2* re : all) EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();

  struct Case {
    const RE2& re;
    std::string text;
    bool match;
  } cases[] = {
      {paddedCodeRe(), std::string(40, ' ') + "x", true},
      {paddedCodeRe(), std::string(39, ' ') + "x", false},
      {blankRunRe(), std::string(32, '\t'), true},
      {hexNameRe(), "var _0x1a2b = 1", true},
      {hexNameRe(), "var _0x1a2 = 1", false},
      {rotationLoopRe(), "while ( !! [ ] )", true},
      {parseIntHexNameRe(), "parseInt( _0xabc)", true},
      {hexEscapeRe(), R"("\x41")", true},
      {unicodeEscapeRe(), R"("\u00e9")", true},
      {fromCharCodeRe(), "String.fromCharCode (65)", true},
      {packedLiteralRe(), "'abc', 'def'", true},
      {packedLiteralRe(), "'abc' + 'def'", false},
      {disguisedNumberRe(), "Math.floor(-0x1f)", true},
      {disguisedNumberRe(), "xparseInt(0x10)", false},
      {longHexStringRe(), "'" + std::string(400, 'a') + "'", true},
      {longHexStringRe(), "'" + std::string(399, 'a') + "'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.match) << c.re.pattern() << " on " << c.text;
  }
}

TEST(Paths, Ext) {
  struct Case {
    std::string path, ext;
  } cases[] = {
      {"a/b.JS", ".JS"},    {"a.b/c", ""}, {"a.b\\c", ""}, {"x.tar.gz", ".gz"},
      {"dir/.env", ".env"}, {"", ""},      {"file.", "."}, {"C:\\x\\y.Ps1", ".Ps1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ext(c.path), c.ext) << c.path;
  EXPECT_EQ(LowerExt("C:\\x\\y.Ps1"), ".ps1");
}

TEST(Paths, Expand) {
  testing::TempHome home;
  const std::string h = home.Home().string();
  EXPECT_EQ(expand("~"), h);
  EXPECT_EQ(expand("~/code"), h + "/code");
  EXPECT_EQ(expand("~x"), h + "/x");
  EXPECT_EQ(expand("/srv/~x"), "/srv/~x");
  EXPECT_EQ(expand(""), "");
}

TEST(Paths, CleanResolvesExistingPartOnly) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "real" / "sub");
  fs::create_directory_symlink(tmp.Path() / "real", tmp.Path() / "link");
  const std::string real = canon(tmp.Path() / "real");
  EXPECT_EQ(clean((tmp.Path() / "link" / "sub").string()), real + "/sub");
  EXPECT_EQ(clean((tmp.Path() / "link" / "missing" / "deeper").string()), real + "/missing/deeper");
  EXPECT_EQ(clean((tmp.Path() / "link" / "x" / ".." / "sub").string()), real + "/sub");
  EXPECT_EQ(clean("/"), "/");
}

TEST(IsUnder, Cases) {
  testing::TempHome home;
  testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "work" / "proj");
  fs::create_directories(tmp.Path() / "work2");
  fs::create_directory_symlink(tmp.Path() / "work", tmp.Path() / "worklink");
  fs::create_directories(home.Home() / "code" / "app");
  const std::string base = canon(tmp.Path());
  const std::string work = base + "/work";
  const std::string upper = base + "/WORK";

  struct Case {
    std::string path;
    std::vector<std::string> roots;
    std::string os;
    bool want;
  } cases[] = {
      {work + "/proj/a.js", {work}, "linux", true},
      {work, {work}, "linux", true},
      {base + "/work2/a.js", {work}, "linux", false},
      {work + "/proj/a.js", {base + "/worklink"}, "linux", true},
      {base + "/worklink/proj/a.js", {work}, "linux", true},
      {work + "/proj/a.js", {upper}, "linux", false},
      {work + "/proj/a.js", {upper}, "windows", true},
      {upper + "/PROJ/a.js", {work}, "windows", true},
      {work + "/proj/a.js", {}, "linux", false},
      {work + "/proj/a.js", {""}, "linux", false},
      {work + "/proj/a.js", {"", "/nowhere", work}, "linux", true},
      {work + "/proj/a.js", {"/"}, "linux", true},
      {"/", {"/"}, "linux", true},
      {home.Home().string() + "/code/app/x.js", {"~/code"}, "linux", true},
      {base + "/notyet/deep/x.js", {base + "/worklink/../notyet"}, "linux", true},
      {base + "/notyet/deep/x.js", {base + "/notyet"}, "linux", true},
      {work + "/new/x.js", {base + "/worklink/new"}, "linux", true},
  };
  for (const auto& c : cases) {
    std::string roots;
    for (const auto& r : c.roots) roots += "[" + r + "]";
    EXPECT_EQ(IsUnder(c.path, c.roots, c.os), c.want)
        << c.path << " under " << roots << " on " << c.os;
  }
  EXPECT_TRUE(IsUnder(work + "/proj", {work}));
  EXPECT_FALSE(IsUnder(work + "/proj", {upper}));
}

TEST(IsUnder, ManyRootsStillAnswerAfterCacheReset) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "r");
  const std::string base = canon(tmp.Path());
  for (int i = 0; i < 1100; ++i) {
    std::string root = base + "/r/n" + std::to_string(i);
    ASSERT_TRUE(IsUnder(root + "/f", {root}));
    ASSERT_FALSE(IsUnder(base + "/f", {root}));
  }
}

// Whole reads around the sizes where a read ends or the buffer grows, and a pseudo file that
// reports no size yet has content.
TEST(ReadBytes, WholeAtEverySizeAndPseudoFiles) {
  testing::TempDir tmp;
  for (size_t size : {1, 4095, 4096, 65535, 65536, 65537, 300000}) {
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i += 7) body[i] = static_cast<char>('a' + i % 26);
    auto p = tmp.Write("f" + std::to_string(size), body).string();
    EXPECT_EQ(ReadBytes(p, static_cast<int64_t>(size)), body) << size;
    EXPECT_EQ(ReadBytes(p, static_cast<int64_t>(size) - 1), std::nullopt) << size;
  }
  std::optional<std::string> status = ReadBytes("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST(ReadBytes, Bounds) {
  testing::TempDir tmp;
  auto empty = tmp.Write("empty.txt", "");
  auto ten = tmp.Write("ten.txt", "0123456789");
  fs::create_directories(tmp.Path() / "dir");

  auto r = ReadBytes(empty.string(), 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_EQ(ReadBytes(ten.string(), 10), "0123456789");
  EXPECT_EQ(ReadBytes(ten.string(), 9), std::nullopt);
  EXPECT_EQ(ReadBytes(ten.string(), -1), std::nullopt);
  EXPECT_EQ(ReadBytes((tmp.Path() / "dir").string(), 10), std::nullopt);
  EXPECT_EQ(ReadBytes((tmp.Path() / "missing").string(), 10), std::nullopt);
  EXPECT_EQ(ReadText(ten.string(), 9), "");
  EXPECT_EQ(ReadText(ten.string(), 100), "0123456789");

  // Bounded reads follow links to regular files.
  fs::create_symlink(ten, tmp.Path() / "link.txt");
  EXPECT_EQ(ReadBytes((tmp.Path() / "link.txt").string(), 10), "0123456789");
}

// Runs check in a child process. A read that blocks would hang the whole test binary, so
// the child is given a generous bound and killed when it passes it.
enum class Outcome { kPassed, kFailed, kHung };
Outcome inChild(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(check() ? 0 : 1);
  if (pid < 0) return Outcome::kFailed;
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::kPassed : Outcome::kFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return Outcome::kHung;
}

bool rootWith(const char* path) { return ::geteuid() == 0 && ::access(path, R_OK) == 0; }

TEST(BoundedReads, NeverWaitOnPipesOrBlockingPseudoFiles) {
  testing::TempDir tmp;
  const fs::path fifo = tmp.Path() / "x.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, tmp.Path() / "index.js");

  // No writer ever opens the FIFO: each read gives up at once.
  for (const fs::path& p : {fifo, tmp.Path() / "index.js"}) {
    const std::string path = p.string();
    EXPECT_EQ(inChild([&] {
                auto whole = ReadWhole(path, 100);
                return ReadBytes(path, 100) == std::nullopt && ReadTail(path, 100).empty() &&
                       head(path, 100) == std::nullopt && SHA256(path).empty() && !whole &&
                       whole.error().Text() == "not a regular file";
              }),
              Outcome::kPassed)
        << path;
  }

  // A source file name linked to the kernel log, which blocks a reader once it is drained.
  if (!rootWith("/proc/kmsg")) GTEST_SKIP() << "needs root and /proc/kmsg";
  fs::create_symlink("/proc/kmsg", tmp.Path() / "kmsg.js");
  const std::string kmsg = (tmp.Path() / "kmsg.js").string();
  EXPECT_EQ(inChild([&] {
              // Twice, so that the second round meets a drained log.
              for (int round = 0; round < 2; ++round) {
                (void)ReadBytes(kmsg, 20 << 20);
                (void)ReadWhole(kmsg, 20 << 20);
                (void)ReadTail(kmsg, 1 << 20);
                (void)head(kmsg, 8192);
                if (SHA256(kmsg).size() != 64) return false;
              }
              return true;
            }),
            Outcome::kPassed);
}

TEST(BoundedReads, FilesReportingNoSizeAreReadUpToTheMargin) {
  // A small pseudo file reads whole although it reports size 0.
  auto status = ReadBytes("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_EQ(head("/proc/self/status", 5), "Name:");
  EXPECT_EQ(ReadTail("/proc/self/status", 100), "");  // the tail of zero reported bytes
  EXPECT_EQ(SHA256("/proc/self/status").size(), 64u);

  // A large one is cut at the margin: never whole, its head and digest bounded.
  if (::access("/proc/kallsyms", R_OK) != 0) GTEST_SKIP() << "no /proc/kallsyms";
  EXPECT_FALSE(ReadBytes("/proc/kallsyms", 64 << 20).has_value());
  auto whole = ReadWhole("/proc/kallsyms", 64 << 20);
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(whole.error().Is(ErrTooLarge)) << whole.error().Text();
  auto first = head("/proc/kallsyms", 8 << 20);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(static_cast<int64_t>(first->size()), kReadMargin);
  EXPECT_EQ(SHA256("/proc/kallsyms"), SHA256Hex(*first));
}

TEST(ReadWhole, SaysWhy) {
  testing::TempDir tmp;
  auto ten = tmp.Write("ten.txt", "0123456789").string();
  EXPECT_EQ(ReadWhole(ten, 10), "0123456789");
  EXPECT_EQ(ReadWhole(tmp.Write("empty", "").string(), 0), "");

  auto missing = ReadWhole((tmp.Path() / "missing").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Text(),
            "open " + (tmp.Path() / "missing").string() + ": No such file or directory");

  for (int64_t limit : {9, -1}) {
    auto big = ReadWhole(ten, limit);
    ASSERT_FALSE(big) << limit;
    EXPECT_TRUE(big.error().Is(ErrTooLarge)) << limit;
    EXPECT_FALSE(big.error().Is(ErrNotFound)) << limit;
  }
  auto dir = ReadWhole(tmp.Path().string(), 10);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "not a regular file");
}

TEST(BoundedReads, OpenRegularReportsMissing) {
  testing::TempDir tmp;
  auto f = openRegular((tmp.Path() / "nope").string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("No such file"), std::string::npos);
}

TEST(BoundedReads, TailAndHead) {
  testing::TempDir tmp;
  auto p = tmp.Write("f.txt", "abcdefghij").string();
  EXPECT_EQ(ReadTail(p, 3), "hij");
  EXPECT_EQ(ReadTail(p, 100), "abcdefghij");
  EXPECT_EQ(ReadTail(p, 0), "");
  EXPECT_EQ(ReadTail((tmp.Path() / "missing").string(), 3), "");

  auto hundred = tmp.Write("h.bin", std::string(100, 'z')).string();
  EXPECT_EQ(head(hundred, 8192), std::string(100, 'z'));
  EXPECT_EQ(head(p, 4), "abcd");
  EXPECT_EQ(head((tmp.Path() / "missing").string(), 4), std::nullopt);
  EXPECT_EQ(head(tmp.Path().string(), 4), std::nullopt);
}

TEST(SHA256, DigestsAndLimits) {
  testing::TempDir tmp;
  auto abc = tmp.Write("abc.txt", "abc").string();
  EXPECT_EQ(SHA256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex("abc"), SHA256(abc));
  auto empty = tmp.Write("empty", "").string();
  EXPECT_EQ(SHA256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256(tmp.Path().string()), "");
  EXPECT_EQ(SHA256((tmp.Path() / "missing").string()), "");

  makeSparse(tmp.Path() / "big", 60LL * 1024 * 1024);
  EXPECT_EQ(SHA256((tmp.Path() / "big").string()), "");
  makeSparse(tmp.Path() / "edge", kMaxHashSize);
  EXPECT_EQ(SHA256((tmp.Path() / "edge").string()).size(), 64u);
  makeSparse(tmp.Path() / "over", kMaxHashSize + 1);
  EXPECT_EQ(SHA256((tmp.Path() / "over").string()), "");
}

TEST(PathMatch, Forms) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"abc*", "abcdef", true},
      {"abc*", "abc", true},
      {"abc*", "abc/d", false},
      {"*", "", true},
      {"*", "a/b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"*.yml", "x.yml", true},
      {"*x*y", "axbxy", true},
      {"[", "a", false},
      {"a[", "a", false},
      {"a\\", "a", false},
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"x*[", "xyz", false},
      {"abc", "abcd", false},
      {"a*b*c", "aXbYc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
  // A broken pattern is reported even when the name failed to match before the break.
  bool malformed = false;
  EXPECT_FALSE(PathMatch("x*[", "abc", &malformed));
  EXPECT_TRUE(malformed);
  EXPECT_TRUE(PathMatch("a*", "ab", &malformed));
  EXPECT_FALSE(malformed);
}

// Each read notes the path it was given, whether the file is there or not: a missing file
// decides a result as much as a present one.
TEST(ReadTrail, EveryReadNotesItsPath) {
  qv::testing::TempDir tmp;
  const std::string file = tmp.Write("a.txt", "hello").string();
  const std::string missing = (tmp.Path() / "gone.txt").string();
  const std::string folder = tmp.Path().string();
  struct {
    const char* what;
    std::function<void(const std::string&)> read;
  } cases[] = {
      {"ReadWhole", [](const std::string& p) { (void)ReadWhole(p, 100); }},
      {"ReadText", [](const std::string& p) { (void)ReadText(p, 100); }},
      {"ReadTail", [](const std::string& p) { (void)ReadTail(p, 3); }},
      {"head", [](const std::string& p) { (void)head(p, 3); }},
      {"SHA256", [](const std::string& p) { (void)SHA256(p); }},
      {"clean", [](const std::string& p) { (void)clean(p); }},
  };
  for (const auto& c : cases) {
    for (const std::string& p : {file, missing, folder}) {
      Trail t;
      {
        TrailScope scope(&t);
        c.read(p);
      }
      EXPECT_THAT(t.Take(), ::testing::Contains(p)) << c.what << " " << p;
    }
  }
}

// A root is resolved once per process; callers after the first depend on what the
// resolution read just the same.
TEST(ReadTrail, CachedRootsAreNotedEachTime) {
  qv::testing::TempDir tmp;
  const fs::path root = tmp.Path() / "proj";
  fs::create_directories(root);
  const std::string file = tmp.Write("proj/x.js", "1").string();
  for (int i = 0; i < 2; ++i) {
    Trail t;
    {
      TrailScope scope(&t);
      EXPECT_TRUE(IsUnder(file, {root.string()}));
    }
    EXPECT_THAT(t.Take(), ::testing::IsSupersetOf({root.string(), file})) << "call " << i;
  }
}

}  // namespace
}  // namespace qv::helpers
