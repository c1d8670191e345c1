/*
 * Checks how the one GitHub connection is encoded, saved and loaded, using a fake keychain and a
 * temporary data folder. The fixture hands out stores that share that keychain and folder, each
 * with a fixed clock, so a test can save through one store and load through another. Tests make
 * the fake keychain fail or hang, or put items and files in place directly, then check which place
 * was used and what is left on disk. Tables cover the choice between item and file and the files
 * that Load refuses.
 */
#include "ghauth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ghauth/fake_ring.h"
#include "testing/temp_home.h"

namespace qv::ghauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::seconds;

// Also searched for in error texts, to check that a message does not carry the token.
constexpr const char* kKey = "ghu_STOREKEY0123456789";
constexpr const char* kRefresh = "ghr_STOREREFRESH0123456789";

// Whole Unix seconds as a Time; 1'800'000'000 is 2027-01-15T08:00:00Z.
Time at(int64_t unixSeconds) { return Time(seconds(unixSeconds)); }

// Saved stays unset because Save fills it in from the store's clock. Created carries nanoseconds,
// so a round trip that dropped them would fail the comparison. The access token expires 28,800 s
// (8 hours) after 08:00:00 and the refresh token 184 days after it.
Connection sample() {
  Connection c;
  c.Login = "octocat";
  c.ClientID = "Iv1.client";
  c.Created = at(1'800'000'000) + 123456789ns;
  c.Token = UserToken{kKey, kRefresh, at(1'800'028'800), at(1'815'897'600)};
  return c;
}

// The framework builds a new fixture object for each test, so no item or file passes from one test
// to the next. Within a test, the stores it makes do share both.
class StoreTest : public ::testing::Test {
 protected:
  // Gives a new Store on each call, over the same file and keychain, with a clock that stands
  // still at now. The data folder is not created here, so Save has to make it when it falls back
  // to the file.
  Store store(Time now) {
    return Store{.Path = (dir_.Path() / "data" / "github-connection.json").string(),
                 .Ring = ring_,
                 .Now = [now] { return now; }};
  }
  fs::path path() const { return dir_.Path() / "data" / "github-connection.json"; }
  // Puts a file in place without going through Store, so a test can give it damaged text or other
  // permissions. The mode is set after the write and replaces the old one whole, so the umask has
  // no say in it.
  void writeFile(const std::string& text,
                 fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path().parent_path());
    dir_.Write("data/github-connection.json", text);
    fs::permissions(path(), perms);
  }
  // Service and account must be the pair Store uses, or Load would not see the item.
  void setItem(const std::string& text) { ring_->items[{"QuorValith", "github.com"}] = text; }
  std::string item() { return ring_->items[{"QuorValith", "github.com"}]; }

  testing::TempDir dir_;
  // Shared with the stores, so a test can change how the keychain answers after a store was built.
  std::shared_ptr<FakeRing> ring_ = std::make_shared<FakeRing>();
};

// Pins the saved text byte for byte: key order, UTC times, and a fraction only where there is one
// (Created has it, Saved does not). Doubled braces are how the format string writes single ones.
TEST(Encode, KeysInOrderAndOmittedWhenEmpty) {
  Connection c = sample();
  c.Saved = at(1'800'000'100);
  EXPECT_EQ(
      encode(c),
      fmt::format(
          R"({{"login":"octocat","client_id":"Iv1.client",)"
          R"("created":"2027-01-15T08:00:00.123456789Z","saved":"2027-01-15T08:01:40Z",)"
          R"("access_token":"{}","refresh_token":"{}",)"
          R"("expires_at":"2027-01-15T16:00:00Z","refresh_expires_at":"2027-07-18T08:00:00Z"}})",
          kKey, kRefresh));
  auto back = decode(encode(c));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);

  Connection bare = sample();
  bare.Saved = at(1'800'000'100);
  // Only the access token is set; the keys of the other three fields must be left out, not written
  // as empty values.
  bare.Token = UserToken{.AccessToken = kKey};
  const std::string text = encode(bare);
  // A search for expires_at also hits refresh_expires_at, so either key left in the text fails the
  // check.
  for (const char* k : {"refresh_token", "expires_at", "refresh_expires_at"}) {
    EXPECT_EQ(text.find(k), std::string::npos) << k;
  }
  EXPECT_EQ(decode(text).value(), bare);
}

// Each text must give the same damaged error, whether it is no JSON, not an object, lacks a usable
// key, or has a field of the wrong type. The last text has a well-formed date, in the year 9999,
// and is refused too.
TEST(Decode, DamagedTexts) {
  for (const std::string& text :
       {std::string("not json"), std::string(""), std::string("[]"),
        std::string(R"({"login":"x","access_token":""})"), std::string(R"({"login":"x"})"),
        std::string(R"({"access_token":7})"),
        std::string(R"({"access_token":"k","expires_at":"yesterday"})"),
        std::string(R"({"access_token":"k","saved":"9999-01-01T00:00:00Z"})")}) {
    auto c = decode(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().Text(),
              "the saved GitHub connection is damaged; run `quorvalith github connect` again");
  }
  // Times with an offset are read as the moment they name.
  auto c = decode(R"({"access_token":"k","saved":"2027-01-15T10:00:00+02:00"})");
  ASSERT_TRUE(c);
  // 10:00 at +02:00 is 08:00 UTC, which is 1'800'000'000.
  EXPECT_EQ(c->Saved, at(1'800'000'000));
}

// A save that reaches the keychain must also remove an older file, so that one copy of the token
// remains.
TEST_F(StoreTest, WorkingKeychainKeepsNoFile) {
  writeFile("old");
  auto where = store(at(1'800'000'500)).Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "the system keychain");
  EXPECT_FALSE(fs::exists(path()));

  auto got = store(at(1'800'000'600)).Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Place, "the system keychain");
  Connection want = sample();
  // The time of the save (500), not that of the load (600), must come back.
  want.Saved = at(1'800'000'500);
  EXPECT_EQ(got->Conn, want);
}

// Covers the whole fallback: Set fails, the old item is deleted, the file is written with private
// modes, and a later Load reads it.
TEST_F(StoreTest, RefusedKeychainFallsBackToAPrivateFile) {
  ring_->setErr = Error("Cannot create an item in a locked collection");
  setItem(encode(sample()));  // an older item that must not win later
  auto where = store(at(1'800'000'500)).Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "a private file");
  EXPECT_EQ(ring_->deletes, 1);
  EXPECT_TRUE(ring_->items.empty());

  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would fail the regular-file
  // check.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder was made by Save itself and must be closed to other users as well.
  ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));

  auto got = store(at(1'800'000'600)).Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Place, "a private file");
  EXPECT_EQ(got->Conn.Token.AccessToken, kKey);
  EXPECT_EQ(got->Conn.Saved, at(1'800'000'500));
}

TEST_F(StoreTest, HangingKeychainTimesOut) {
  Store s = store(at(1'800'000'500));
  // The plain fake is wrapped here, while ring_ still points at the inner one, which is what Hang
  // and Release act on.
  s.Ring = WithTimeout(ring_, 200ms);
  // From here until Release, Get, Load and Save all meet a keychain that does not answer.
  ring_->Hang();

  auto get = s.Ring->Get("QuorValith", "github.com");
  ASSERT_FALSE(get);
  // The text carries an added explanation, yet the error must still match the sentinel.
  EXPECT_TRUE(get.error().Is(ErrNoKeychain));
  EXPECT_EQ(get.error().Text(),
            "no system keychain is available (the keychain did not answer in time; it may be "
            "locked)");

  // A keychain that times out counts as absent, so with no file either the answer is "not
  // connected" and not a keychain failure.
  auto none = s.Load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotConnected)) << none.error().Text();

  auto where = s.Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "a private file");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = s.Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Place, "a private file");

  // The calls left behind finish once the ring answers; their results go nowhere.
  ring_->Release();
}

// The wrapper must be invisible when the inner ring answers within the limit.
TEST_F(StoreTest, TimedRingPassesAnswersThrough) {
  auto timed = WithTimeout(ring_, 10s);
  ASSERT_TRUE(timed->Set("QuorValith", "github.com", "x"));
  EXPECT_EQ(timed->Get("QuorValith", "github.com").value(), "x");
  ASSERT_TRUE(timed->Delete("QuorValith", "github.com"));
  auto gone = timed->Get("QuorValith", "github.com");
  ASSERT_FALSE(gone);
  // A missing item must stay ErrNotFound and not turn into ErrNoKeychain.
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
}

// The later Saved time wins, and a tie goes to the item: 100 against 200 gives the file, 100
// against 100 the item. A damaged item fails the load even beside a good file, while a damaged
// file beside a good item is ignored. A keychain error surfaces only when there is no file, and
// ErrNoKeychain then reads as "not connected".
TEST_F(StoreTest, LoadPrecedenceOfItemAndFile) {
  const std::string damaged =
      "the saved GitHub connection is damaged; run `quorvalith github connect` again";
  // The login marks the source, so the result shows which copy was read.
  auto savedAt = [](int64_t secs, const std::string& login) {
    Connection c = sample();
    c.Login = login;
    c.Saved = at(secs);
    return encode(c);
  };
  // An item or file without a value is not created, and without getErr the keychain answers
  // normally. A case expects either a login and place or an error text.
  struct Case {
    std::string name;
    std::optional<std::string> item, file;
    std::optional<Error> getErr;
    std::string wantLogin, wantPlace, wantErr;
  };
  const std::vector<Case> cases = {
      {"file saved later wins",
       savedAt(100, "item"),
       savedAt(200, "file"),
       {},
       "file",
       "a private file",
       ""},
      {"same time: the item",
       savedAt(100, "item"),
       savedAt(100, "file"),
       {},
       "item",
       "the system keychain",
       ""},
      {"file saved earlier",
       savedAt(200, "item"),
       savedAt(100, "file"),
       {},
       "item",
       "the system keychain",
       ""},
      {"only the item", savedAt(100, "item"), {}, {}, "item", "the system keychain", ""},
      {"only the file", {}, savedAt(100, "file"), {}, "file", "a private file", ""},
      {"damaged item beats a good file", "{not json", savedAt(200, "file"), {}, "", "", damaged},
      {"item without a key beats a good file",
       R"({"login":"x","access_token":""})",
       savedAt(200, "file"),
       {},
       "",
       "",
       damaged},
      {"damaged file with a good item",
       savedAt(100, "item"),
       "garbage",
       {},
       "item",
       "the system keychain",
       ""},
      {"damaged file alone", {}, "garbage", {}, "", "", damaged},
      {"neither", {}, {}, {}, "", "", "no GitHub account is connected"},
      {"no keychain and no file",
       {},
       {},
       Error(ErrNoKeychain),
       "",
       "",
       "no GitHub account is connected"},
      {"keychain error and no file",
       {},
       {},
       Error("org.freedesktop.DBus.Error.AccessDenied"),
       "",
       "",
       "could not read the system keychain: org.freedesktop.DBus.Error.AccessDenied"},
      {"keychain error and a file",
       {},
       savedAt(100, "file"),
       Error("boom"),
       "file",
       "a private file",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one keychain and one folder, so what the last case left must go first.
    ring_->items.clear();
    ring_->getErr = tc.getErr;
    std::error_code ec;
    fs::remove(path(), ec);
    if (tc.item) setItem(*tc.item);
    if (tc.file) writeFile(*tc.file);
    auto got = store(at(300)).Load();
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), tc.wantErr);
      if (tc.wantErr == "no GitHub account is connected") {
        // Callers can test for the sentinel, so matching text alone is not enough.
        EXPECT_TRUE(got.error().Is(ErrNotConnected));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Conn.Login, tc.wantLogin);
    EXPECT_EQ(got->Place, tc.wantPlace);
  }
}

// A file is refused for its mode or its type before its content matters: each case with a file
// holds a good connection, so damage cannot be the reason for the error.
TEST_F(StoreTest, LoadRefusesAFileOthersCouldTouch) {
  const std::string good = encode(sample());
  struct Case {
    std::string name;
    // A function, because the file must be made after the loop has wiped the folder.
    std::function<void()> make;
    std::string want;
  };
  const std::string p = path().string();
  const std::vector<Case> cases = {
      {"readable by the group",
       [&] {
         writeFile(good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       p + " can be read by other users; remove it and run `quorvalith github connect` again"},
      {"readable by everyone",
       [&] { writeFile(good, fs::perms::owner_read | fs::perms::others_read); },
       p + " can be read by other users; remove it and run `quorvalith github connect` again"},
      {"a link to a private file",
       [&] {
         dir_.Write("elsewhere.json", good);
         // The target itself is private (0400), which leaves the link as the only ground for
         // refusal.
         fs::permissions(dir_.Path() / "elsewhere.json", fs::perms::owner_read);
         fs::create_directories(path().parent_path());
         fs::create_symlink(dir_.Path() / "elsewhere.json", path());
       },
       p + " is a symbolic link; the GitHub connection is not read from it"},
      {"a folder", [&] { fs::create_directories(path()); },
       p + " is not a regular file of this user; the GitHub connection is not read from it"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    // One case puts a folder at the file's path, so the whole data folder is removed, not just a
    // file.
    fs::remove_all(path().parent_path(), ec);
    ring_->items.clear();
    tc.make();
    auto got = store(at(300)).Load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), tc.want);
    EXPECT_EQ(got.error().Text().find(kKey), std::string::npos);

    // A good item is still used.
    setItem(good);
    auto item = store(at(300)).Load();
    ASSERT_TRUE(item) << item.error().Text();
    EXPECT_EQ(item->Place, "the system keychain");
  }
}

// Save writes to a ".tmp" name beside the file first; whatever an interrupted save left there must
// not stop it or redirect the write.
TEST_F(StoreTest, LeftoverTemporaryFileIsReplaced) {
  ring_->setErr = Error("no");
  fs::create_directories(path().parent_path());
  // A leftover that is a link must be removed, not followed.
  const fs::path target = dir_.Write("target.txt", "keep me");
  fs::create_symlink(target, path().string() + ".tmp");
  auto where = store(at(500)).Save(sample());
  ASSERT_TRUE(where) << where.error().Text();
  EXPECT_EQ(*where, "a private file");
  EXPECT_EQ(testing::ReadFile(target), "keep me");
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
  // exists follows links and would miss a dangling one; is_symlink looks at the name itself.
  EXPECT_FALSE(fs::is_symlink(path().string() + ".tmp"));

  // An ordinary leftover goes too.
  dir_.Write("data/github-connection.json.tmp", "half");
  ASSERT_TRUE(store(at(600)).Save(sample()));
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
  // Time 600 shows that the second save replaced the file of the first, which held 500.
  EXPECT_EQ(decode(testing::ReadFile(path())).value().Saved, at(600));
}

// When the last step fails, Save must report it, remove its temporary file and leave what stood at
// the path alone.
TEST_F(StoreTest, FailedFileSaveLeavesNothingHalfWritten) {
  ring_->setErr = Error("no");
  // A folder in the file's place makes the rename fail.
  fs::create_directories(path() / "inside");
  auto where = store(at(500)).Save(sample());
  ASSERT_FALSE(where);
  EXPECT_NE(where.error().Text().find("rename"), std::string::npos) << where.error().Text();
  EXPECT_EQ(where.error().Text().find(kKey), std::string::npos);
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(path()));
}

// Only the path and the clock are exercised; the real keychain is not called, so the test needs no
// session bus.
TEST(Open, PathInTheDataFolder) {
  Store s = Open("/some/data");
  EXPECT_EQ(s.Path, "/some/data/github-connection.json");
  ASSERT_NE(s.Ring, nullptr);
  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(s.Now(), before);
}

}  // namespace
}  // namespace qv::ghauth
