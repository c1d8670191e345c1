#include "iocs/iocs.h"

#include <string.h>

#include <charconv>
#include <filesystem>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/pathmatch.h"
#include "iocs/defaults.h"
#include "trust/trust.h"

namespace qv::iocs {

namespace {

constexpr size_t kMaxDocument = 2 * 1024 * 1024;
constexpr size_t kMaxSignature = 64 * 1024;
constexpr size_t kMaxRegex = 500;
constexpr size_t kMaxAddresses = 5000;
// The anchored run gives way to one full run after this many lead occurrences.
constexpr int kMaxLeadRuns = 128;
// Large enough for the combined marker and the longest default rules.
constexpr int64_t kRegexMemory = 64 << 20;

RE2::Options regexOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kRegexMemory);
  return o;
}

Result<RegexPtr> compile(std::string_view pattern) {
  auto re = std::make_unique<const RE2>(pattern, regexOptions());
  if (!re->ok()) return Fail(re->error());
  return RegexPtr(std::move(re));
}

const RE2& ipv4Form() {
  static const RE2 re(R"(^\d{1,3}(\.\d{1,3}){3}$)", regexOptions());
  return re;
}
const RE2& hashForm() {
  static const RE2 re(R"(^[0-9a-f]{64}$)", regexOptions());
  return re;
}
const RE2& domainForm() {
  static const RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,24}$)", regexOptions());
  return re;
}
const RE2& urlPathForm() {
  static const RE2 re(R"(^/[A-Za-z0-9._~/%-]{0,200}$)", regexOptions());
  return re;
}
const RE2& dateVersionForm() {
  static const RE2 re(R"(^\d{4}\.\d{2}\.\d{2}\.\d{1,6}$)", regexOptions());
  return re;
}

bool matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// An empty needle is found nowhere: as an indicator it would otherwise be found everywhere.
bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return false;
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// One part of a dotted version: an optional sign, then decimal digits; at most 9 characters.
bool versionPart(std::string_view p, long& out) {
  if (p.empty() || p.size() > 9) return false;
  size_t i = 0;
  bool negative = false;
  if (p[0] == '+' || p[0] == '-') {
    negative = p[0] == '-';
    i = 1;
  }
  if (i == p.size()) return false;
  long v = 0;
  for (; i < p.size(); ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  if (negative) v = -v;
  if (v < 0) return false;
  out = v;
  return true;
}

bool versionParts(std::string_view v, std::vector<long>& out) {
  if (v.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    long n = 0;
    if (!versionPart(v.substr(start, dot == std::string_view::npos ? dot : dot - start), n)) {
      return false;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// True when the regex finds an empty stretch in a short probe text: such a pattern matches
// nearly every text, so it is worthless as an indicator.
bool matchesEmpty(const RE2& re) {
  for (std::string_view probe : {"", "x", " "}) {
    re2::StringPiece m;
    if (re.Match(probe, 0, probe.size(), RE2::UNANCHORED, &m, 1) && m.empty()) return true;
  }
  return false;
}

// The first non-empty leftmost match of the regexes, in order.
std::string firstMatch(const std::vector<RegexPtr>& list, std::string_view text) {
  for (const auto& re : list) {
    re2::StringPiece m;
    if (re->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1) && !m.empty()) {
      return m.as_string();
    }
  }
  return {};
}

}  // namespace

Result<RegexPtr> compileCI(std::string_view t) {
  if (t.size() > kMaxRegex) return Fail("regex too long");
  return compile("(?i)" + std::string(t));
}

Result<RegexPtr> compileCS(std::string_view t) {
  if (t.size() > kMaxRegex) return Fail("regex too long");
  return compile(t);
}

const std::vector<std::string>& NeverBlock() {
  static const std::vector<std::string> names{
      "github.com",        "githubusercontent.com",
      "quorvalith.com",    "npmjs.com",
      "npmjs.org",         "golang.org",
      "pypi.org",          "packagist.org",
      "docker.com",        "google.com",
      "cloudflare.com",    "microsoft.com",
      "windowsupdate.com", "apple.com",
      "ubuntu.com",        "debian.org",
      "fedoraproject.org", "localhost",
  };
  return names;
}

bool Newer(std::string_view a, std::string_view b) {
  std::vector<long> pa, pb;
  if (!versionParts(a, pa)) return false;
  if (!versionParts(b, pb)) return true;
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long x = i < pa.size() ? pa[i] : 0;
    long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool ValidDateVersion(std::string_view v) {
  if (!matches(dateVersionForm(), v)) return false;
  auto last = v.substr(v.rfind('.') + 1);
  return last.find_first_not_of('0') != std::string_view::npos;
}

bool ValidHost(std::string_view text) {
  std::string_view host = text;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    if (!matches(urlPathForm(), text.substr(slash))) return false;
  }
  if (host.size() > 253 || !matches(domainForm(), host)) return false;
  for (const auto& name : NeverBlock()) {
    if (host == name) return false;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

bool ValidIP(std::string_view text) {
  unsigned octets[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t len = pos - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && text[start] == '0') return false;  // leading zeros are ambiguous
    unsigned v = 0;
    std::from_chars(text.data() + start, text.data() + pos, v);
    if (v > 255) return false;
    octets[i] = v;
  }
  if (pos != text.size()) return false;
  auto [a, b, c, d] = octets;
  if (a == 0 && b == 0 && c == 0 && d == 0) return false;          // unspecified
  if (a == 255 && b == 255 && c == 255 && d == 255) return false;  // broadcast
  if (a == 127) return false;                                      // loopback
  if (a >= 224 && a <= 239) return false;                          // multicast
  if (a == 169 && b == 254) return false;                          // link-local
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return false;
  return true;
}

Result<IOCsPtr> Parse(std::string_view document, std::string_view source) {
  if (document.size() > kMaxDocument) return Fail("indicator file too large");
  auto raw = DecodeRaw(document);
  if (!raw) return Fail(Wrap("not JSON", raw.error()));
  if (raw->Version.empty() || raw->LiteralSignatures.empty() || raw->MarkerRegexes.empty() ||
      raw->ConfigFiles.empty()) {
    return Fail("missing required keys");
  }
  std::shared_ptr<IOCs> s(new IOCs());
  static_cast<Raw&>(*s) = std::move(*raw);
  s->Source = std::string(source);

  // Markers: each alone, then each wrapped as a group, then all together. A marker that
  // matches an empty stretch is left out.
  std::vector<std::string> wrapped, markers;
  std::vector<RegexPtr> markerRes;
  for (auto& t : s->MarkerRegexes) {
    auto re = compileCI(t);
    if (!re) return Fail(Wrap(fmt::format("marker regex {}", Quote(t)), re.error()));
    std::string w = "(?:" + t + ")";
    if (auto wre = compileCI(w); !wre) {
      return Fail(Wrap(fmt::format("marker regex {}: not self-contained", Quote(t)), wre.error()));
    }
    if (matchesEmpty(**re)) continue;
    wrapped.push_back(std::move(w));
    markerRes.push_back(std::move(*re));
    markers.push_back(std::move(t));
  }
  s->MarkerRegexes = std::move(markers);
  // With every marker left out, the combined marker is one that never matches.
  if (wrapped.empty()) wrapped.emplace_back(R"([^\x00-\x{10FFFF}])");
  auto marker = compile("(?i)" + Join(wrapped, "|"));
  if (!marker) return Fail(Wrap("marker regexes together", marker.error()));
  s->Marker = std::move(*marker);

  for (size_t i = 0; i < s->MarkerRegexes.size(); ++i) {
    const auto& t = s->MarkerRegexes[i];
    IOCs::markerPattern p;
    p.re = std::move(markerRes[i]);
    auto facts = markerFacts(t);
    p.words = std::move(facts.words);
    if (!facts.lead.empty()) {
      if (auto anchored = compile("^(?i:" + t + ")")) {
        p.lead = std::move(facts.lead);
        p.anchored = std::move(*anchored);
      }
    }
    s->markerPats_.push_back(std::move(p));
  }

  for (auto [list, out] : {std::pair{&s->ProcessRegexes, &s->Process},
                           std::pair{&s->ProcessKillRegexes, &s->ProcessKill},
                           std::pair{&s->ShellRegexes, &s->Shell}}) {
    std::vector<std::string> kept;
    for (auto& t : *list) {
      auto re = compileCI(t);
      if (!re) return Fail(Wrap(fmt::format("regex {}", Quote(t)), re.error()));
      if (matchesEmpty(**re)) continue;  // it would flag every command line
      out->push_back(std::move(*re));
      kept.push_back(std::move(t));
    }
    *list = std::move(kept);
  }

  // Only checked here: the history pass hands the text to git.
  if (auto h = compile(s->HistoryPayloadRegex); !h) return Fail(Wrap("history regex", h.error()));

  if (s->MaliciousIPs.size() > kMaxAddresses || s->MaliciousHosts.size() > kMaxAddresses) {
    return Fail("indicator file lists too many addresses");
  }
  for (const auto& ip : s->MaliciousIPs) {
    if (!matches(ipv4Form(), ip) || !ValidIP(ip)) return Fail(fmt::format("bad ip {}", Quote(ip)));
  }
  for (const auto& h : s->MaliciousHosts) {
    if (!ValidHost(h)) return Fail(fmt::format("bad host name {}", Quote(h)));
  }
  for (auto [list, set] : {std::pair{&s->FakeFontSHA256, &s->FontHashes},
                           std::pair{&s->MaliciousFileSHA256, &s->FileHashes}}) {
    for (const auto& h : *list) {
      if (!matches(hashForm(), h)) return Fail(fmt::format("bad sha256 {}", Quote(h)));
      set->insert(h);
    }
  }
  for (const auto& w : s->Wallets) {
    if (!w.empty() && w[0] == 'T') s->TronWallets.push_back(w);
  }

  s->LoaderExt =
      std::move(*compile(R"((?i)\bnode\s+\S+\.(woff2?|ttf|otf|eot|png|jpe?g|gif|ico|dict)\b)"));

  // Generic rules.
  const auto& downloadExec =
      s->DownloadExecRegexes.empty() ? DefaultDownloadExec() : s->DownloadExecRegexes;
  for (const auto& t : downloadExec) {
    auto re = compileCI(t);
    if (!re) return Fail(Wrap(fmt::format("download_exec regex {}", Quote(t)), re.error()));
    s->DownloadExec.push_back(std::move(*re));
  }
  const auto& execSink = s->ExecSinkRegexes.empty() ? DefaultExecSink() : s->ExecSinkRegexes;
  std::vector<std::string> sinks;
  for (const auto& t : execSink) {
    auto alone = compileCS(t);
    if (!alone) return Fail(Wrap(fmt::format("exec_sink regex {}", Quote(t)), alone.error()));
    std::string w = "(?:" + t + ")";
    if (auto re = compileCS(w); !re) {
      return Fail(
          Wrap(fmt::format("exec_sink regex {}: not self-contained", Quote(t)), re.error()));
    }
    if (matchesEmpty(**alone)) continue;
    sinks.push_back(std::move(w));
  }
  if (sinks.empty()) {
    for (const auto& t : DefaultExecSink()) sinks.push_back("(?:" + t + ")");
  }
  auto sink = compile(Join(sinks, "|"));
  if (!sink) return Fail(Wrap("exec_sink regexes together", sink.error()));
  s->ExecSink = std::move(*sink);
  int64_t padding = s->HiddenPaddingMin == 0 ? kDefaultHiddenPaddingMin : s->HiddenPaddingMin;
  if (padding < 40 || padding > 1000) {
    return Fail(fmt::format("hidden_padding_min {}: must be 40 to 1000", padding));
  }
  s->HiddenPad = std::move(*compile(fmt::format(R"([ \t]{{{},}}\S)", padding)));

  // Family rules.
  const auto& worms = s->WormFiles.empty() ? DefaultWormFiles() : s->WormFiles;
  s->wormSet_.insert(worms.begin(), worms.end());
  const auto& ai = s->AICLIAbuseRegexes.empty() ? DefaultAICLIAbuse() : s->AICLIAbuseRegexes;
  for (const auto& t : ai) {
    auto re = compileCI(t);
    if (!re) return Fail(Wrap(fmt::format("ai_cli_abuse regex {}", Quote(t)), re.error()));
    s->AICLIAbuseRe.push_back(std::move(*re));
  }
  if (s->SuspiciousDepSets.empty()) s->SuspiciousDepSets = DefaultSuspiciousDepSets();

  s->configSet_.insert(s->ConfigFiles.begin(), s->ConfigFiles.end());
  s->entrySet_.insert(s->EntryFiles.begin(), s->EntryFiles.end());
  s->fontNameSet_.insert(s->FakeFontNames.begin(), s->FakeFontNames.end());
  s->propagationSet_.insert(s->PropagationScripts.begin(), s->PropagationScripts.end());
  return IOCsPtr(std::move(s));
}

Result<IOCsPtr> Load(const std::string& dataDir) {
  auto builtin = BuiltinJSON();
  if (!dataDir.empty()) {
    std::filesystem::path dir(dataDir);
    // A larger document would fail Parse anyway; a signature is a line of base64.
    auto data = helpers::ReadBytes((dir / "iocs.json").string(), kMaxDocument);
    auto sig = helpers::ReadBytes((dir / "iocs.json.sig").string(), kMaxSignature);
    if (data && sig && trust::Verify(*data, *sig, trust::BuiltinKeys(), "iocs.json")) {
      if (auto stored = Parse(*data, (dir / "iocs.json").string())) {
        std::string builtinVersion;
        if (auto j = ParseJson(builtin); j && j->is_object()) {
          if (auto v = j->find("version"); v != j->end() && v->is_string()) {
            builtinVersion = v->get<std::string>();
          }
        }
        if (!Newer(builtinVersion, (*stored)->Version)) return *stored;
      }
    }
  }
  auto bundled = Parse(builtin, "bundled");
  if (!bundled) return Fail(Wrap("bundled indicator file invalid", bundled.error()));
  return *bundled;
}

bool IOCs::MatchMarker(std::string_view text) const {
  // The lowered copy changes only A to Z, so every offset in it is the same offset in text.
  // The same pass notes the lead bytes of U+017F and U+212A, which are rare in source text.
  auto buf = std::make_unique_for_overwrite<char[]>(text.size());
  unsigned char maybeFold = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    buf[i] = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
    maybeFold |= static_cast<unsigned char>(c == 0xC5 || c == 0xE2);
  }
  // Under case folding U+017F and U+212A match "s" and "k", which the word filter
  // below would not see in the lowered copy.
  if (maybeFold && (contains(text, "\xC5\xBF") || contains(text, "\xE2\x84\xAA"))) {
    return RE2::PartialMatch(text, *Marker);
  }
  std::string_view lower(buf.get(), text.size());
  for (const auto& p : markerPats_) {
    bool possible = true;
    for (const auto& w : p.words) {
      if (!contains(lower, w)) {
        possible = false;
        break;
      }
    }
    if (!possible) continue;
    if (p.lead.empty()) {
      if (RE2::PartialMatch(text, *p.re)) return true;
      continue;
    }
    int count = 0;
    size_t from = 0;
    while (from < lower.size()) {
      const void* hit =
          memmem(lower.data() + from, lower.size() - from, p.lead.data(), p.lead.size());
      if (hit == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - lower.data());
      if (++count > kMaxLeadRuns) {
        if (RE2::PartialMatch(text, *p.re)) return true;
        break;
      }
      if (RE2::PartialMatch(text.substr(at), *p.anchored)) return true;
      from = at + 1;
    }
  }
  return false;
}

bool IOCs::HasMarker(std::string_view text) const {
  if (MatchMarker(text)) return true;
  for (const auto& k : XorKeys) {
    if (contains(text, k)) return true;
  }
  for (const auto& s : LiteralSignatures) {
    if (contains(text, s)) return true;
  }
  return false;
}

std::string IOCs::FindDownloadExec(std::string_view text) const {
  return firstMatch(DownloadExec, text);
}

std::string IOCs::FindAICLIAbuse(std::string_view text) const {
  return firstMatch(AICLIAbuseRe, text);
}

bool IOCs::IsWormFile(std::string_view name) const { return wormSet_.contains(name); }

std::string IOCs::MatchExfilRepo(std::string_view name) const {
  const auto& patterns = ExfilRepoNames.empty() ? DefaultExfilRepoNames() : ExfilRepoNames;
  std::string lname = AsciiLower(name);
  for (const auto& p : patterns) {
    if (helpers::PathMatch(AsciiLower(p), lname)) return p;
  }
  return {};
}

bool IOCs::IsConfig(std::string_view name) const { return configSet_.contains(name); }
bool IOCs::IsEntry(std::string_view name) const { return entrySet_.contains(name); }
bool IOCs::IsFontName(std::string_view name) const { return fontNameSet_.contains(name); }
bool IOCs::IsPropagation(std::string_view name) const { return propagationSet_.contains(name); }

}  // namespace qv::iocs
