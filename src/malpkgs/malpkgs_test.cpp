#include "malpkgs/malpkgs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "base/quote.h"
#include "helpers/gzip.h"
#include "testing/temp_home.h"
#include "trust/test_keys.h"
#include "trust/trust.h"

namespace qv::malpkgs {
namespace {

using namespace std::chrono_literals;

std::string gzip(std::string_view data) {
  auto out = helpers::Gzip(data);
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

std::string gunzip(std::string_view data) {
  auto out = helpers::Gunzip(data, kMaxUnpacked);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : std::string();
}

const char* kDoc = R"({
  "version": "2026.12.05.3",
  "generated": "2026-12-05T10:00:00Z",
  "ecosystems": {
    "PyPI": {"Foo.Bar_baz": ["1.0.0"], "reqeusts": ["*"]},
    "npm": {"Foo": ["1.0.0"], "evil-pkg": ["*", "1.0.0"], "@scope/x": ["2.0.0", "2.0.1"]},
    "Go": {"github.com/Evil/Mod": ["v1.2.3"]},
    "Packagist": {"Acme/Tools": ["1.0.0"]},
    "crates.io": {"bad-crate": ["0.1.0"]}
  },
  "ids": {"PyPI/Foo_Bar.baz": "MAL-2026-1", "Go/github.com/EVIL/mod": "MAL-2026-2",
          "npm/evil-pkg": "MAL-2026-3"},
  "guessed": ["PyPI/REQEUSTS", "npm/evil-pkg"],
  "future_key": {"ignored": true}
})";

List mustParse(std::string_view json) {
  auto l = Parse(gzip(json));
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  return l ? std::move(*l) : List{};
}

TEST(Normalize, PerEcosystem) {
  struct Case {
    const char* eco;
    const char* name;
    const char* want;
  } cases[] = {
      {"PyPI", "Foo.Bar_baz", "foo-bar-baz"},
      {"PyPI", "a--_.b", "a-b"},
      {"PyPI", "-lead.", "-lead-"},
      {"Go", "GitHub.com/Foo/Bar", "github.com/foo/bar"},
      {"Packagist", "Acme/Tools", "acme/tools"},
      {"npm", "Foo_Bar.x", "Foo_Bar.x"},
      {"crates.io", "Foo", "Foo"},
      {"pypi", "Foo.Bar", "Foo.Bar"},  // ecosystem names are exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.eco, c.name), c.want) << c.eco << " " << c.name;
  }
}

TEST(Match, Table) {
  List l = mustParse(kDoc);
  struct Case {
    const char* eco;
    const char* name;
    const char* version;
    bool found;
    const char* id;
    bool guessed;
  } cases[] = {
      {"PyPI", "foo-bar-baz", "1.0.0", true, "MAL-2026-1", false},
      {"PyPI", "FOO_BAR.BAZ", "1.0.0", true, "MAL-2026-1", false},
      {"PyPI", "foo-bar-baz", "1.0", false, "", false},
      {"PyPI", "Reqeusts", "9.9.9", true, "", true},
      {"npm", "Foo", "1.0.0", true, "", false},
      {"npm", "foo", "1.0.0", false, "", false},
      {"npm", "evil-pkg", "0.0.1", true, "MAL-2026-3", true},
      {"npm", "@scope/x", "2.0.1", true, "", false},
      {"npm", "@scope/x", "2.0.2", false, "", false},
      {"Go", "GITHUB.COM/evil/MOD", "v1.2.3", true, "MAL-2026-2", false},
      {"Go", "github.com/evil/mod", "1.2.3", false, "", false},  // no "v": another text
      {"Packagist", "acme/tools", "1.0.0", true, "", false},
      {"crates.io", "bad-crate", "0.1.0", true, "", false},
      {"pypi", "reqeusts", "1.0.0", false, "", false},
      {"RubyGems", "bad-crate", "0.1.0", false, "", false},
  };
  for (const auto& c : cases) {
    auto hit = l.Match(c.eco, c.name, c.version);
    ASSERT_EQ(hit.has_value(), c.found) << c.eco << " " << c.name << " " << c.version;
    if (!hit) continue;
    EXPECT_EQ(hit->ID, c.id) << c.name;
    EXPECT_EQ(hit->Guessed, c.guessed) << c.name;
  }
}

TEST(NewList, NamesThatNormaliseAlikeMerge) {
  auto l =
      NewList("2026.12.05.1", {}, {{"PyPI", {{"My.Pkg", {"1.0"}}, {"my_pkg", {"2.0"}}}}}, {}, {});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Match("PyPI", "my-pkg", "1.0"));
  EXPECT_TRUE(l->Match("PyPI", "my-pkg", "2.0"));
  EXPECT_FALSE(l->Match("PyPI", "my-pkg", "3.0"));

  auto all = NewList("2026.12.05.1", {}, {{"PyPI", {{"A.b", {"1.0"}}, {"a_b", {"*"}}}}}, {}, {});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Match("PyPI", "a-b", "7.7"));
}

TEST(NewList, BadVersions) {
  for (const char* v : {"2026.01.15.0", "", "2026.1.15.1", "2026.01.15.1234567", "v2026.01.15.1",
                        "2026.01.15.1 "}) {
    auto l = NewList(v, {}, {}, {}, {});
    ASSERT_FALSE(l) << v;
    EXPECT_EQ(l.error().Text(), "malicious-package list has a bad version " + Quote(v));
  }
  EXPECT_TRUE(NewList("2026.13.45.000001", {}, {}, {}, {}));
}

TEST(Parse, MissingVersionFails) {
  auto l = Parse(gzip(R"({"generated":"2026-12-05T10:00:00Z"})"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "malicious-package list has a bad version \"\"");
}

TEST(Parse, InvalidDocuments) {
  std::string good = gzip(R"({"version":"2026.12.05.1"})");
  std::string badCRC = good;
  badCRC[badCRC.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"not gzip", "{\"version\":\"2026.12.05.1\"}"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 10)},
      {"checksum", badCRC},
      {"garbage after member", good + "xx"},
      {"not JSON", gzip("{\"version\":")},
      {"version not text", gzip(R"({"version":20261205})")},
      {"versions not a list", gzip(R"({"version":"2026.12.05.1","ecosystems":{"npm":{"a":"1"}}})")},
      {"date only", gzip(R"({"version":"2026.12.05.1","generated":"2026-12-05"})")},
      {"no offset", gzip(R"({"version":"2026.12.05.1","generated":"2026-12-05T10:00:00"})")},
      {"top level array", gzip("[]")},
  };
  for (const auto& c : cases) {
    auto l = Parse(c.bytes);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Message(), "malicious-package list is not valid") << c.name;
    EXPECT_NE(l.error().Cause(), nullptr) << c.name;
  }
}

TEST(Parse, ConcatenatedMembersReadAsOne) {
  std::string doc = R"({"version":"2026.12.05.1","ecosystems":{"npm":{"x":["1.0.0"]}}})";
  auto l = Parse(gzip(doc.substr(0, 20)) + gzip(doc.substr(20)));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(l->Match("npm", "x", "1.0.0"));
}

TEST(Parse, CompressedSizeLimit) {
  std::string big(static_cast<size_t>(kMaxCompressed) + 1, '\0');
  auto l = Parse(big);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "malicious-package list too large");
}

TEST(Parse, UnpackedSizeLimit) {
  // 256 MiB + 1 zero bytes, compressed piece by piece.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::string chunk(1 << 16, '\0');
  std::int64_t left = kMaxUnpacked + 1;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<std::int64_t>(left, zeros.size()));
    left -= static_cast<std::int64_t>(n);
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      deflate(&zs, flush);
      out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  auto l = Parse(out);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "malicious-package list too large when unpacked");
}

TEST(Parse, DeepNestingIsTheListsError) {
  const std::string deep(100000, '[');
  for (const std::string& doc :
       {R"({"version":)" + deep, R"({"version":"2026.12.05.1","ecosystems":{"npm":{"x":)" + deep +
                                     std::string(100000, ']') + "}}}"}) {
    auto l = Parse(gzip(doc));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "malicious-package list is not valid: nested too deeply");
  }
}

TEST(Encode, WritesSortedCompactEscapedJson) {
  Timestamp t = *ParseRFC3339("2026-12-05T10:00:00.250+01:00");
  auto l = NewList("2026.12.05.2", t,
                   {{"npm", {{"z<b>", {"1.0.0", "*"}}, {"a&b", {}}}}, {"Go", {{"m", {"v1"}}}}},
                   {{"npm/z<b>", "MAL-1"}}, {"npm/a&b"});
  ASSERT_TRUE(l);
  auto bytes = l->Encode();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(gunzip(*bytes),
            "{\"version\":\"2026.12.05.2\",\"generated\":\"2026-12-05T10:00:00.25+01:00\","
            "\"ecosystems\":{\"Go\":{\"m\":[\"v1\"]},\"npm\":{\"a\\u0026b\":[],"
            "\"z\\u003cb\\u003e\":[\"1.0.0\",\"*\"]}},\"ids\":{\"npm/z\\u003cb\\u003e\":\"MAL-1\"},"
            "\"guessed\":[\"npm/a\\u0026b\"]}\n");

  auto back = Parse(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Version(), "2026.12.05.2");
  EXPECT_EQ(back->Generated(), t);
  EXPECT_EQ(back->Ecosystems(), l->Ecosystems());
  EXPECT_EQ(back->IDs(), l->IDs());
  EXPECT_EQ(back->Guessed(), l->Guessed());
  auto hit = back->Match("npm", "z<b>", "9");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ID, "MAL-1");
}

TEST(Encode, EmptyListKeepsEveryKey) {
  auto l = NewList("2026.12.05.1", {}, {}, {}, {});
  ASSERT_TRUE(l);
  auto bytes = l->Encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(gunzip(*bytes),
            "{\"version\":\"2026.12.05.1\",\"generated\":\"0001-01-01T00:00:00Z\","
            "\"ecosystems\":{},\"ids\":{},\"guessed\":[]}\n");
  auto back = Parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Generated().IsZero());
}

TEST(Stale, FourteenDays) {
  auto l = mustParse(R"({"version":"2026.12.05.1","generated":"2026-12-05T10:00:00+01:00"})");
  auto gen = std::chrono::system_clock::time_point(std::chrono::seconds(1796461200));
  EXPECT_FALSE(l.Stale(gen));
  EXPECT_FALSE(l.Stale(gen + std::chrono::days(14)));
  EXPECT_TRUE(l.Stale(gen + std::chrono::days(14) + 1s));
  EXPECT_TRUE(l.Stale(gen + std::chrono::days(14) + 1ns));

  auto never = mustParse(R"({"version":"2026.12.05.1"})");
  EXPECT_TRUE(never.Stale(std::chrono::system_clock::time_point{}));
}

class LoadTest : public ::testing::Test {
 protected:
  trust::testing::KeyPair key_;
  trust::ScopedTestKeys keys_{{key_.PublicBase64()}};
  qv::testing::TempDir dir_;
};

TEST_F(LoadTest, VerifiesThenParses) {
  std::string data = gzip(kDoc);
  dir_.Write("malpkgs.json.gz", data);
  dir_.Write("malpkgs.json.gz.sig", key_.SignBase64(data) + "\n");
  auto l = Load(dir_.Path());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Version(), "2026.12.05.3");
  EXPECT_TRUE(l->Match("npm", "evil-pkg", "3.0.0"));
}

TEST_F(LoadTest, MissingFileIsNotFound) {
  auto l = Load(dir_.Path());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrNotFound));
  EXPECT_NE(l.error().Text().find("malpkgs.json.gz"), std::string::npos);
}

TEST_F(LoadTest, Failures) {
  std::string data = gzip(kDoc);
  std::string other = gzip(R"({"version":"2026.12.05.1"})");
  struct Case {
    std::string name;
    std::string data;
    std::optional<std::string> sig;
    std::string want;  // whole text, or prefix when it ends in "..."
  } cases[] = {
      {"no signature", data, std::nullopt,
       "malicious-package list has no readable signature: open ..."},
      {"signature of other data", data, key_.Sign(other),
       "malpkgs.json.gz signature does not match any trusted key"},
      {"signed but not a list", "plain text", key_.Sign("plain text"),
       "malicious-package list is not valid: ..."},
      {"too large", std::string(static_cast<size_t>(kMaxCompressed) + 1, 'x'), "",
       "malicious-package list too large"},
      {"signature too large", data, std::string(1 << 20, 'A'),
       "malicious-package list has no readable signature: ..."},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir d;
    d.Write("malpkgs.json.gz", c.data);
    if (c.sig) d.Write("malpkgs.json.gz.sig", *c.sig);
    auto l = Load(d.Path());
    ASSERT_FALSE(l) << c.name;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(l.error().Text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << l.error().Text();
    } else {
      EXPECT_EQ(l.error().Text(), c.want) << c.name;
    }
  }
}

TEST_F(LoadTest, PipesInPlaceOfTheFilesAreNeverWaitedOn) {
  std::string data = gzip(kDoc);
  struct Case {
    std::string name;
    bool listIsPipe;
    std::string want;
  } cases[] = {
      {"list", true, "not a regular file"},
      {"signature", false, "malicious-package list has no readable signature: not a regular file"},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir d;
    const std::filesystem::path fifo = d.Path() / (c.listIsPipe ? kFileName : kSigName);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (c.listIsPipe) {
      d.Write(std::string(kSigName), key_.SignBase64(data));
    } else {
      d.Write(std::string(kFileName), data);
    }
    auto load = std::async(std::launch::async, [&] { return Load(d.Path()); });
    // A generous bound; a reader stuck in the pipe is let go by a writer that closes at once.
    const bool done = load.wait_for(10s) == std::future_status::ready;
    if (!done) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    auto l = load.get();
    EXPECT_TRUE(done) << c.name;
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::malpkgs
