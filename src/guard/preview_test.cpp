#include "guard/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"
#include "localapi/errors.h"
#include "testing/temp_home.h"

namespace qv::guard {
namespace {

using findings::Finding;
using testutil::Fixture;

Finding Flagged(const std::string& path, const std::string& category = "malicious_code") {
  Finding f{
      .Severity = findings::Severity::High, .Category = category, .Title = "Loader", .Path = path};
  f.Meta.Evidence = {"C2 host evil.example..."};
  return f;
}

TEST(ReadPreviewFile, CapIsOneMebibyte) {
  testing::TempDir d;
  struct Case {
    int64_t size;
    bool truncated;
    size_t kept;
  };
  for (const auto& c : std::vector<Case>{{kPreviewCap - 1, false, kPreviewCap - 1},
                                         {kPreviewCap, false, kPreviewCap},
                                         {kPreviewCap + 1, true, kPreviewCap}}) {
    auto p = d.Write("f" + std::to_string(c.size), std::string(c.size, 'a')).string();
    auto r = readPreviewFile(p, kPreviewCap, nullptr);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->truncated, c.truncated) << c.size;
    EXPECT_EQ(r->content.size(), c.kept) << c.size;
    EXPECT_EQ(r->size, c.size);
  }
}

TEST(ReadPreviewFile, FifoAndLinksAreNotRegular) {
  testing::TempDir d;
  auto fifo = (d.Path() / "pipe.js").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto target = d.Write("target.js", "x").string();
  auto link = (d.Path() / "link.js").string();
  std::filesystem::create_symlink(target, link);
  for (const auto& p : {fifo, link}) {
    auto r = readPreviewFile(p, kPreviewCap, nullptr);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Is(errNotRegular)) << p;
  }
  auto gone = readPreviewFile((d.Path() / "none").string(), kPreviewCap, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
}

TEST(BuildPreview, BinaryLineEndsAndCutCharacters) {
  std::string nulAt8191(8192, 'a');
  nulAt8191[8191] = '\0';
  EXPECT_TRUE(buildPreview(nulAt8191, 8192, false, nullptr, {}).Binary);
  std::string nulAt8192(8193, 'a');
  nulAt8192[8192] = '\0';
  EXPECT_FALSE(buildPreview(nulAt8192, 8193, false, nullptr, {}).Binary);

  auto p =
      buildPreview("a\r\nb\rc evil.example\n", 20, false, nullptr, {"C2 host evil.example..."});
  EXPECT_EQ(p.Text, "a\nb\nc evil.example\n");
  EXPECT_EQ(p.Lines, std::vector<int>{3});

  std::string cut = "ok \xc3";  // the first byte of a two-byte character
  auto t = buildPreview(cut, 10, true, nullptr, {});
  EXPECT_FALSE(t.Binary);
  EXPECT_EQ(t.Text, "ok ");
  EXPECT_TRUE(buildPreview(cut, 4, false, nullptr, {}).Binary) << "not cut by the cap";
}

TEST(EvidenceNeedles, Hints) {
  struct Case {
    std::string hint;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"C2 host evil.example...", {"C2 host evil.example", "evil.example"}},
           {R"(calls "eval(atob\x28" in loader)",
            {R"(calls "eval(atob\x28" in loader)", "eval(atob("}},
           {"abc", {}},
           {R"(bad "\q" quote)", {R"(bad "\q" quote)"}},
       }) {
    EXPECT_EQ(evidenceNeedles(c.hint), c.want) << c.hint;
  }
}

TEST(OffLimits, GuardHomeAndLibrary) {
  const std::vector<std::string> homes{"/home/u/"};
  EXPECT_TRUE(previewOffLimitsFor("/home/u/.quorvalith/x", homes, {"/home/u/.quorvalith"}, {}));
  EXPECT_TRUE(previewOffLimitsFor("/home/u/Library/k", homes, {}, {}));
  EXPECT_FALSE(
      previewOffLimitsFor("/home/u/Library/Dev/app/x", homes, {}, {"/home/u/Library/Dev/app"}));
  EXPECT_FALSE(previewOffLimitsFor("/home/u/src/x", homes, {"/home/u/.quorvalith"}, {}));
  EXPECT_FALSE(previewOffLimitsFor("/home/u/.quorvalithx/y", homes, {"/home/u/.quorvalith"}, {}));
}

struct PreviewFixture {
  Fixture fx;
  testing::TempDir proj;
  std::string write(const std::string& rel, const std::string& content) {
    return proj.Write(rel, content).string();
  }
};

TEST(FilePreview, ShowsTheAlertedFileWithFlaggedLines) {
  PreviewFixture p;
  auto path = p.write("a.js", "line one\nfetch('https://evil.example/x')\n");
  p.fx.g->alerted.remember(Flagged(path));
  auto r = p.fx.g->FilePreview("alert", path);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Path, path);
  EXPECT_EQ(r->Lines, std::vector<int>{2});
  EXPECT_FALSE(r->Binary);
}

TEST(FilePreview, RefusalsReachTheClientAsTheirCodes) {
  PreviewFixture p;
  auto secret = p.write(".env", "TOKEN=abc\n");
  p.fx.g->alerted.remember(Flagged(secret, "credential_exposure"));
  auto s = p.fx.g->FilePreview("alert", secret);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(localapi::ErrSecretFile));

  auto other = p.write("other.js", "x\n");
  auto n = p.fx.g->FilePreview("alert", other);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(localapi::ErrNotThisRun));

  for (const auto& bad :
       {std::string("rel/a.js"), p.proj.Path().string() + "/./other.js", std::string()}) {
    auto r = p.fx.g->FilePreview("alert", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrNotFound)) << bad;
  }
  auto inv = p.fx.g->FilePreview("elsewhere", other);
  ASSERT_FALSE(inv);
  EXPECT_TRUE(inv.error().Is(localapi::ErrInvalid));
}

TEST(FilePreview, AFileSwappedAfterTheAlertIsNotShown) {
  PreviewFixture p;
  auto secret = p.write("secret.txt", "private\n");
  auto link = p.write("a.js", "flagged\n");
  p.fx.g->alerted.remember(Flagged(link));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(secret, link);
  auto r = p.fx.g->FilePreview("alert", link);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));

  auto replaced = p.write("b.js", "flagged\n");
  p.fx.g->alerted.remember(Flagged(replaced));
  // The old file is kept under another name so that its inode cannot be reused.
  std::filesystem::rename(replaced, replaced + ".old");
  p.write("b.js", "another file under the same name\n");
  auto r2 = p.fx.g->FilePreview("alert", replaced);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrNotFound));
}

TEST(FilePreview, FifoAndGuardHomeAreNotShown) {
  PreviewFixture p;
  auto fifo = (p.proj.Path() / "pipe.js").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  p.fx.g->alerted.remember(Flagged(fifo));
  auto r = p.fx.g->FilePreview("alert", fifo);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));

  auto inHome = p.fx.dir.Write("guard/heartbeat.json", "{}").string();
  p.fx.g->alerted.remember(Flagged(inHome));
  auto h = p.fx.g->FilePreview("alert", inHome);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrNotFound));
}

TEST(FilePreview, TheOldestOfMoreThanAThousandIsForgotten) {
  alertedFiles m;
  for (int i = 0; i <= 1000; ++i) m.remember(Flagged("/nowhere/f" + std::to_string(i)));
  EXPECT_FALSE(m.lookup("/nowhere/f0"));
  EXPECT_TRUE(m.lookup("/nowhere/f1"));
  EXPECT_TRUE(m.lookup("/nowhere/f1000"));
  m.remember(Flagged("relative/path"));
  EXPECT_FALSE(m.lookup("relative/path"));
}

TEST(QuarantineRoot, OnlyPlainFoldersInsideHome) {
  testing::TempDir d;
  std::filesystem::create_directories(d.Path() / "home/quarantine");
  std::filesystem::create_directories(d.Path() / "outside");
  std::filesystem::create_symlink(d.Path() / "outside", d.Path() / "home/linked");
  const std::string home = (d.Path() / "home").string();
  EXPECT_TRUE(quarantineRoot(home, home + "/quarantine"));
  for (const auto& q :
       {home + "/linked", home, d.Path().string() + "/outside", home + "/missing"}) {
    auto r = quarantineRoot(home, q);
    ASSERT_FALSE(r) << q;
    EXPECT_TRUE(r.error().Is(errQuarantineNotPlain)) << q;
  }
}

}  // namespace
}  // namespace qv::guard

namespace qv::guard {
namespace {

TEST(FilePreview, QuarantinedFileIsShownFromItsCopyAndCountsAsLocked) {
  PreviewFixture p;
  auto set = iocs::Parse(iocs::BuiltinJSON(), "test");
  ASSERT_TRUE(set);
  auto& g = *p.fx.g;
  g.Prot = protect::New(g.P, *set, p.fx.home(), nullptr, false);
  g.act = std::make_unique<activity>(p.fx.home() + "/guard/stats.json",
                                     [&] { return p.fx.clock.Now(); });
  g.Prot->OnRecord = [&g](protect::Entry e) { g.act->recorded(e); };
  auto path = p.write("app/a.js", "ok\nevil.example\n");
  Finding f = Flagged(path);
  g.alerted.remember(f);
  ASSERT_TRUE(g.Prot->Quarantine(f));
  ASSERT_FALSE(std::filesystem::exists(path));

  for (const std::string source : {"alert", "quarantine"}) {
    auto r = g.FilePreview(source, path);
    ASSERT_TRUE(r) << source << ": " << r.error().Text();
    EXPECT_EQ(r->Path, path) << "the path asked for, never the copy's";
    EXPECT_EQ(r->Text, "ok\nevil.example\n");
    EXPECT_EQ(r->Lines, std::vector<int>{2}) << source;
  }

  {
    std::lock_guard lock(g.mu);
    g.repos = {(p.proj.Path() / "app").string()};
  }
  auto reply = g.Activity();
  ASSERT_EQ(reply.Projects.size(), 1u);
  EXPECT_EQ(reply.Projects[0].Locked, 1);
  ASSERT_FALSE(reply.Recent.empty());
  EXPECT_EQ(reply.Recent[0].Kind, "locked");
  EXPECT_EQ(reply.Recent[0].Title, "Moved to quarantine");
}

}  // namespace
}  // namespace qv::guard
