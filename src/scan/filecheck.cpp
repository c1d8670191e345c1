#include "scan/filecheck.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/trail.h"
#include "base/utf8.h"
#include "helpers/heuristics.h"
#include "iocs/defaults.h"
#include "scan/clean_cache.h"
#include "scan/literal_set.h"
#include "scan/marker_filter.h"
#include "scan/repo.h"

namespace qv::scan {

namespace {

using findings::Severity;
constexpr size_t npos = std::string_view::npos;

constexpr int64_t kWholeRead = 20LL * 1024 * 1024;
constexpr int64_t kTailRead = 1024 * 1024;
constexpr size_t kInvisibleMax = 8 * 1024 * 1024;
constexpr size_t kHiddenMax = 8 * 1024 * 1024;
constexpr size_t kObfuscationMax = 4 * 1024 * 1024;
constexpr int64_t kLargeConfig = 4096;
constexpr size_t kLongLine = 400;
constexpr size_t kSignatureShown = 70;
constexpr int kEvidenceLines = 12;
constexpr size_t kEvidenceInDetails = 6;
constexpr int kHookEvidence = 6;
constexpr size_t kHookQuote = 50;
constexpr size_t kHiddenQuote = 80;
constexpr size_t kMaxRuns = 50;
constexpr size_t kMaxPads = 50;
constexpr size_t kChainMatches = 64;
constexpr int64_t kChainDistance = 2048;
constexpr size_t kPHPVars = 20;
// The indicator set never asks for less padding than this.
constexpr size_t kMinPadding = 40;
constexpr size_t kInvisibleRun = 12;
constexpr std::string_view kTailNote =
    "\n(found in the last 1 MB of a file too large to read whole)";

const RE2& compiled(const char* pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return *new RE2(pattern, o);  // lives for the program
}

const RE2& txFetchRe() {
  static const RE2& re = compiled(
      R"(\beth_getTransactionBy(?:Hash|BlockNumberAndIndex)\b|\bgetAddressTransactions\b|\bgetTxInfo\b|\beth_getBlockBy(?:Number|Hash)\b|\.get_transaction(?:_by_block)?\s*\()");
  return re;
}
const RE2& hexDecodeRe() {
  static const RE2& re = compiled(
      R"re(\b(?:bytes|bytearray)\.fromhex\s*\(|\bbinascii\.(?:unhexlify|a2b_hex)\s*\(|\bcodecs\.decode\s*\([^\n]{0,160}?['"]hex['"]|\bto_bytes\s*\(\s*hexstr\s*=|\bdecode_hex\s*\()re");
  return re;
}
const RE2& codeRunRe() {
  static const RE2& re = compiled(
      R"re((?:^|[^.\w])exec\s*\(|(?:subprocess\.\w+|\bPopen|\bcheck_output|\bcheck_call|\brun)\s*\(\s*\[\s*(?:['"]node(?:\.exe)?['"]|shutil\.which\s*\(\s*['"]node['"]\s*\))|(?:\bos\.(?:system|popen)|subprocess\.\w+|\bPopen)\s*\(\s*[rRfF]{0,2}['"]node(?:\.exe)?\b)re");
  return re;
}
const RE2& phpShellNodeRe() {
  static const RE2& re = compiled(
      R"re((?is)\b(?:shell_exec|exec|system|passthru|proc_open|popen)\s*\(\s*[^;]{0,400}?\bnode(?:\.exe)?['"]?\s+(?:-e|--eval|-p|--print)\b)re");
  return re;
}
const RE2& phpNodeVarRe() {
  static const RE2& re =
      compiled(R"re((?i)\$(\w+)\s*=\s*['"]\s*node(?:\.exe)?\s+(?:-e|--eval|-p|--print)\b)re");
  return re;
}
// A shell call on a variable; the variable's name is compared afterwards, which is what a
// call pattern ending in that name and a word boundary would match.
const RE2& phpShellVarRe() {
  static const RE2& re =
      compiled(R"re((?i)\b(?:shell_exec|exec|system|passthru|proc_open|popen)\s*\(\s*\$(\w+))re");
  return re;
}
const RE2& hiddenPayloadRe() {
  static const RE2& re = compiled(R"(\s{40,}\S)");
  return re;
}
const RE2& entryHookEnvRe() {
  static const RE2& re = compiled(R"(atob\s*\(\s*process\.env[^)]*\)?)");
  return re;
}
const RE2& entryHookEvalRe() {
  static const RE2& re = compiled(R"(eval\s*\(\s*atob[^)]*\)?)");
  return re;
}
const RE2& decoderRe() {
  static const RE2& re = compiled(
      R"(codePointAt|fromCodePoint|fromCharCode|0xFE00|0xfe00|0xE0100|0xe0100|\batob\s*\(|Buffer\.from\s*\(|TextDecoder)");
  return re;
}
const RE2& minifiedScriptRe() {
  static const RE2& re = compiled(R"((?i)[.-]min\.[cm]?js$|\.bundle\.[cm]?js$)");
  return re;
}

// Calls fn(start, end) for each leftmost, non-overlapping match until fn returns false.
template <typename Fn>
void eachMatch(const RE2& re, std::string_view text, Fn fn, re2::StringPiece* groups = nullptr,
               int ngroups = 1) {
  re2::StringPiece local;
  re2::StringPiece* m = groups != nullptr ? groups : &local;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, ngroups)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    if (!fn(start, end)) return;
    pos = end > start ? end : end + 1;
  }
}

// The first match as text, or nothing.
std::optional<std::string_view> firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return std::string_view(m.data(), m.size());
}

bool contains(std::string_view text, std::string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return false;
  return memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

std::string_view cut(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

std::string listOrDash(const std::vector<std::string>& items) {
  return items.empty() ? "-" : Join(items, ", ");
}

findings::Finding newFinding(Severity sev, std::string category, std::string title,
                             std::string path, std::string details, std::string remediation) {
  findings::Finding f;
  f.Severity = sev;
  f.Category = std::move(category);
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Details = std::move(details);
  f.Remediation = std::move(remediation);
  return f;
}

// Whether the text holds a run of at least min blanks or tabs followed by a character that
// is not white space, which every match of the hidden-padding pattern needs. Any such run
// covers one of every min-th positions, so only those are looked at until a blank turns up.
bool hasBlankRun(std::string_view text, size_t min) {
  auto blank = [&](size_t i) { return text[i] == ' ' || text[i] == '\t'; };
  const size_t n = text.size();
  for (size_t i = min - 1; i < n;) {
    if (!blank(i)) {
      i += min;
      continue;
    }
    size_t a = i, b = i + 1;
    while (a > 0 && blank(a - 1)) --a;
    while (b < n && blank(b)) ++b;
    if (b - a >= min && b < n && text[b] != '\n' && text[b] != '\r' && text[b] != '\f') {
      return true;
    }
    i = b + min;
  }
  return false;
}

// The least padding the set's hidden-padding pattern asks for.
size_t paddingOf(const iocs::IOCs& set) {
  int64_t n = set.HiddenPaddingMin == 0 ? iocs::kDefaultHiddenPaddingMin : set.HiddenPaddingMin;
  return static_cast<size_t>(std::max<int64_t>(n, kMinPadding));
}

// Both hook forms spell out "atob"; "b" is the rarest of its letters in code.
bool mayHoldHook(std::string_view text) { return ContainsVia(text, "atob", 3); }

// The allow-marker test of a file whose text was read whole from its start, so its first
// 512 bytes need no second read.
bool allowlistedHead(const std::string& path, const iocs::IOCs& set, std::string_view text) {
  std::string base = BaseName(path);
  if (set.IsConfig(base) || set.IsEntry(base) || set.IsFontName(base)) return false;
  std::string ext = helpers::LowerExt(path);
  if (helpers::AssetMagic.contains(ext) || helpers::DictExts.contains(ext) ||
      helpers::WebCodeExts.contains(ext)) {
    return false;
  }
  return contains(cut(text, 512), helpers::AllowMarker);
}

// Sets the evidence lines of a finding and lists the first six in its details.
findings::Finding attachEvidence(findings::Finding f, std::vector<std::string> lines) {
  f.Meta.Evidence = std::move(lines);
  if (f.Meta.Evidence.empty()) return f;
  std::string listed;
  for (size_t i = 0; i < f.Meta.Evidence.size() && i < kEvidenceInDetails; ++i) {
    if (i > 0) listed += "\n";
    listed += "- " + f.Meta.Evidence[i];
  }
  if (!f.Details.empty()) f.Details += "\n";
  f.Details += listed;
  return f;
}

// The plain-text indicators of a set as one literal search, built once per set.
struct sigIndex {
  enum Group : uint8_t {
    kSignature,
    kXorKey,
    kRPCHost,
    kWallet,
    kAddress,
    kHost,
    kURLPath,
    kTelegram,
    kChainFetch,
    kHookWord,
    kMarkerPart,
    kGroups,
  };
  LiteralSet lits;
  std::vector<std::pair<Group, uint32_t>> refs;  // literal id: group and index in its list
  std::optional<markerFilter> markers;
  uint32_t hookWord = 0;  // "atob", which both entry hook forms spell out

  explicit sigIndex(const iocs::IOCs& set) {
    auto add = [&](std::string_view text, bool fold, Group g, uint32_t idx) {
      uint32_t id = lits.Add(text, fold);
      refs.emplace_back(g, idx);
      return id;
    };
    const std::pair<const std::vector<std::string>*, Group> lists[] = {
        {&set.LiteralSignatures, kSignature}, {&set.XorKeys, kXorKey},
        {&set.BlockchainRPCHosts, kRPCHost},  {&set.Wallets, kWallet},
        {&set.MaliciousIPs, kAddress},        {&set.MaliciousHosts, kHost},
        {&set.C2URLPaths, kURLPath},          {&set.TelegramIndicators, kTelegram}};
    for (auto [list, g] : lists) {
      for (uint32_t i = 0; i < list->size(); ++i) add((*list)[i], g == kWallet, g, i);
    }
    // Literal parts that every match of the transaction-fetch expression holds.
    for (std::string_view w : {"eth_getTransactionBy", "getAddressTransactions", "getTxInfo",
                               "eth_getBlockBy", ".get_transaction"}) {
      add(w, false, kChainFetch, 0);
    }
    hookWord = add("atob", false, kHookWord, 0);
    markers.emplace(set, lits);
    refs.resize(lits.size(), {kMarkerPart, 0});
    lits.Build();
  }
};

// The index of a set, made once per set and valid while the set lives.
const sigIndex& indexFor(const iocs::IOCsPtr& set) {
  // The last set each thread asked about is answered without the shared list's lock: every
  // file of a scan asks.
  thread_local std::weak_ptr<const iocs::IOCs> lastSet;
  thread_local std::shared_ptr<const sigIndex> lastIndex;
  if (lastIndex && !lastSet.owner_before(set) && !set.owner_before(lastSet)) return *lastIndex;
  // A few sets at most are alive at once (the guard's and a command's); the weak reference
  // keeps a freed set's identity from being mistaken for a new one.
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<const iocs::IOCs>, std::shared_ptr<const sigIndex>>>
      cache;
  std::shared_ptr<const sigIndex> idx;
  {
    std::lock_guard lock(mu);
    std::erase_if(cache, [](const auto& e) { return e.first.expired(); });
    for (const auto& [w, known] : cache) {
      if (!w.owner_before(set) && !set.owner_before(w)) idx = known;
    }
    if (!idx) {
      idx = std::make_shared<const sigIndex>(*set);
      if (cache.size() >= 4) cache.erase(cache.begin());
      cache.emplace_back(set, idx);
    }
  }
  lastSet = set;
  lastIndex = std::move(idx);
  return *lastIndex;
}

// The nine signature rules over a file's text, in their order; known is the index's literal
// search of the same text when the caller made it already.
Findings signatureRules(const iocs::IOCsPtr& set, const std::string& path, std::string_view text,
                        const std::vector<char>* known = nullptr) {
  const iocs::IOCs& I = *set;
  const sigIndex& idx = indexFor(set);
  std::vector<char> own;
  if (known == nullptr) idx.lits.Found(text, own);
  const std::vector<char>& found = known != nullptr ? *known : own;

  std::array<uint32_t, sigIndex::kGroups> firstOf;  // first found list index per group
  firstOf.fill(UINT32_MAX);
  std::vector<std::string> rpcHosts, wallets, addresses, hosts, paths;
  bool chainFetch = false;
  for (uint32_t id = 0; id < found.size(); ++id) {
    if (!found[id]) continue;
    auto [g, i] = idx.refs[id];
    firstOf[g] = std::min(firstOf[g], i);
    switch (g) {
      case sigIndex::kRPCHost:
        rpcHosts.push_back(I.BlockchainRPCHosts[i]);
        break;
      case sigIndex::kWallet:
        wallets.push_back(I.Wallets[i]);
        break;
      case sigIndex::kAddress:
        if (containsIP(text, I.MaliciousIPs[i])) addresses.push_back(I.MaliciousIPs[i]);
        break;
      case sigIndex::kHost:
        hosts.push_back(I.MaliciousHosts[i]);
        break;
      case sigIndex::kURLPath:
        if (helpers::ContainsURLPath(text, I.C2URLPaths[i])) paths.push_back(I.C2URLPaths[i]);
        break;
      case sigIndex::kChainFetch:
        chainFetch = true;
        break;
      default:
        break;
    }
  }

  // The marker regexes run only when the literal parts they need were found.
  std::optional<bool> marker;
  auto markerMatch = [&] {
    if (!marker) {
      std::vector<int> atoms;
      marker = idx.markers->Matches(text, found, atoms);
    }
    return *marker;
  };

  const std::string base = BaseName(path);
  const std::string quoted = ShellQuote(path);
  Findings out;
  // The evidence depends on the text alone, so every finding of the file shares one list.
  std::optional<std::vector<std::string>> evidence;
  auto withEv = [&](findings::Finding f) {
    if (!evidence) evidence = helpers::Evidence(text, I, kEvidenceLines);
    out.push_back(attachEvidence(std::move(f), *evidence));
  };

  if (uint32_t i = firstOf[sigIndex::kSignature]; i != UINT32_MAX) {
    auto f =
        newFinding(Severity::Critical, "config_injection", "PolinRider signature in " + base, path,
                   "Literal: " + std::string(cut(I.LiteralSignatures[i], kSignatureShown)),
                   "Remove everything after the legitimate config in:\n  " + quoted +
                       "\n  Look for global['!'], global['_V'], _$_1e42, MDy(, or Cot%3t=shtP.");
    f.Meta.Cleanable = true;
    withEv(std::move(f));
  } else if (markerMatch()) {
    auto f =
        newFinding(Severity::Critical, "config_injection", "PolinRider marker regex in " + base,
                   path, "Generalised campaign marker matched (covers all A#- / 8-stN rotations).",
                   "Inspect and strip the obfuscated block from:\n  " + quoted);
    f.Meta.Cleanable = true;
    withEv(std::move(f));
  }
  if (uint32_t i = firstOf[sigIndex::kXorKey]; i != UINT32_MAX) {
    auto f =
        newFinding(Severity::Critical, "xor_key", "PolinRider XOR key in " + base, path,
                   "Key: " + I.XorKeys[i],
                   "This file contains the payload decryption key. Delete or clean:\n  " + quoted);
    f.Meta.Cleanable = true;
    withEv(std::move(f));
  }
  if (!wallets.empty() ||
      (!rpcHosts.empty() && (firstOf[sigIndex::kSignature] != UINT32_MAX ||
                             firstOf[sigIndex::kXorKey] != UINT32_MAX || markerMatch()))) {
    withEv(newFinding(
        Severity::Critical, "blockchain_c2", "Blockchain dead-drop indicators in " + base, path,
        "RPC hosts: " + listOrDash(rpcHosts) + "\nWallets: " + listOrDash(wallets),
        "File references PolinRider dead-drop wallets/RPCs. Clean or delete:\n  " + quoted));
  }
  if (!addresses.empty() || !hosts.empty() || (!paths.empty() && contains(text, "http"))) {
    withEv(newFinding(Severity::Critical, "c2_reference", "C2 reference in " + base, path,
                      "IPs: " + listOrDash(addresses) + "\nHosts: " + listOrDash(hosts) +
                          "\nPaths: " + listOrDash(paths),
                      "Hard-coded C2 infrastructure. Clean or delete:\n  " + quoted));
  }
  if (uint32_t i = firstOf[sigIndex::kTelegram]; i != UINT32_MAX) {
    withEv(newFinding(Severity::Critical, "telegram_exfil", "Telegram exfiltration bot in " + base,
                      path, "Indicator: " + I.TelegramIndicators[i],
                      "OmniStealer exfil channel. Delete:\n  " + quoted));
  }
  if (!I.FileHashes.empty()) {
    std::string digest = helpers::SHA256Hex(text);
    if (!digest.empty() && I.FileHashes.contains(digest)) {
      auto f = newFinding(Severity::Critical, "known_malicious_file", "Known malware file: " + base,
                          path, "SHA-256 " + digest + " is a published indicator.",
                          "Delete or restore a clean copy of:\n  " + quoted);
      f.Meta.Quarantine = true;
      out.push_back(std::move(f));
    }
  }
  const std::string ext = helpers::LowerExt(path);
  if (ext == ".php" && phpRunsNode(text)) {
    withEv(newFinding(
        Severity::High, "php_node_exec", "PHP file runs Node.js code: " + base, path,
        "shell_exec/exec/system together with node -e: the PHP route the PolinRider Packagist "
        "compromise used (Sept 2026).",
        "Review " + quoted +
            "; a legitimate PHP file rarely runs inline JavaScript through the shell."));
  }
  if (ext == ".py" && chainFetch && pyRunsChainCode(text)) {
    auto f = newFinding(
        Severity::Critical, "blockchain_loader",
        "Python file runs code stored on the blockchain: " + base, path,
        "Reads an Ethereum transaction, decodes its data and runs it: the PolinRider Python "
        "loader (Nov 2026), planted as conftest.py or in a small utils package (session.py, "
        "transport.py, net.py ...).",
        "Delete " + quoted +
            " and any `import utils.*` lines that load it; then clean the device that pushed it "
            "and replace its GitHub tokens and SSH keys.");
    f.Meta.Quarantine = true;
    withEv(std::move(f));
  }
  return out;
}

// The entry-hook rule without the allow-marker test.
Findings entryHookRule(const iocs::IOCs& I, const std::string& path, std::string_view text) {
  auto m = firstMatch(entryHookEnvRe(), text);
  if (!m) m = firstMatch(entryHookEvalRe(), text);
  if (!m) return {};
  auto f = newFinding(Severity::Critical, "entry_hook", "Malicious entry hook in " + BaseName(path),
                      path,
                      "atob(process.env...)/eval(atob...) decodes a base64 URL from env and evals "
                      "the response.",
                      "Remove the injected async IIFE from:\n  " + ShellQuote(path));
  f.Meta.Cleanable = true;
  f.Meta.Evidence.push_back(fmt::format("stage-1 hook {} at offset {}", Quote(cut(*m, kHookQuote)),
                                        m->data() - text.data()));
  for (auto& line : helpers::Evidence(text, I, kHookEvidence)) {
    f.Meta.Evidence.push_back(std::move(line));
  }
  return {std::move(f)};
}

bool invisibleRune(char32_t r) {
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x2069) ||
         (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0100 && r <= 0xE01EF) || r == 0x3164 ||
         r == 0x115F || r == 0x1160;
}

}  // namespace

std::vector<invisibleRun> invisibleRuns(std::string_view text, size_t max) {
  std::vector<invisibleRun> out;
  size_t i = utf8::NextNonASCII(text, 0);
  while (i < text.size() && out.size() < max) {
    size_t start = i, runes = 0;
    while (i < text.size()) {
      auto r = utf8::Decode(text, i);
      if (r.size <= 1 || !invisibleRune(r.r)) break;
      i += static_cast<size_t>(r.size);
      ++runes;
    }
    if (runes >= kInvisibleRun) out.push_back({start, i, runes});
    i = utf8::NextNonASCII(text, runes == 0 ? i + 1 : i);
  }
  return out;
}

std::string sinkName(std::string_view text) {
  std::string_view s = utf8::TrimSpace(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == ')' || s.back() == ']')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool containsIP(std::string_view text, std::string_view address) {
  if (address.empty()) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t from = 0; from + address.size() <= text.size();) {
    const void* p = memmem(text.data() + from, text.size() - from, address.data(), address.size());
    if (p == nullptr) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(p) - text.data());
    size_t after = at + address.size();
    bool beforeOK = at == 0 || !(digit(text[at - 1]) || text[at - 1] == '.');
    bool afterOK = after >= text.size() ||
                   !(digit(text[after]) ||
                     (text[after] == '.' && after + 1 < text.size() && digit(text[after + 1])));
    if (beforeOK && afterOK) return true;
    from = at + 1;
  }
  return false;
}

bool pyRunsChainCode(std::string_view text) {
  if (!firstMatch(txFetchRe(), text)) return false;
  using span = std::pair<int64_t, int64_t>;
  std::vector<span> hex, run;
  auto collect = [&](const RE2& re, std::vector<span>& into) {
    eachMatch(re, text, [&](size_t s, size_t e) {
      into.emplace_back(static_cast<int64_t>(s), static_cast<int64_t>(e));
      return into.size() < kChainMatches;
    });
  };
  collect(hexDecodeRe(), hex);
  if (hex.empty()) return false;
  collect(codeRunRe(), run);
  for (auto [rs, re] : run) {
    for (auto [hs, he] : hex) {
      if (rs - he < kChainDistance && hs - re < kChainDistance) return true;
    }
  }
  return false;
}

bool phpRunsNode(std::string_view text) {
  if (firstMatch(phpShellNodeRe(), text)) return true;
  std::vector<std::string> vars;
  re2::StringPiece g[2];
  eachMatch(
      phpNodeVarRe(), text,
      [&](size_t, size_t) {
        vars.push_back(AsciiLower(std::string_view(g[1].data(), g[1].size())));
        return vars.size() < kPHPVars;
      },
      g, 2);
  if (vars.empty()) return false;
  std::set<std::string, std::less<>> called;
  eachMatch(
      phpShellVarRe(), text,
      [&](size_t, size_t) {
        called.insert(AsciiLower(std::string_view(g[1].data(), g[1].size())));
        return true;
      },
      g, 2);
  return std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return called.contains(v); });
}

int roleFor(const std::string& path, const std::string& root, const iocs::IOCs& I) {
  const std::string base = BaseName(path);
  if (I.IsConfig(base)) return roleConfig;
  // The path relative to root; one outside root is looked up by its file name.
  std::string p = CleanPath(path), r = CleanPath(root);
  std::string rel;
  if (p == r) {
    rel = ".";
  } else if (r == "/" && p.starts_with("/")) {
    rel = p.substr(1);
  } else if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/' && r != ".") {
    rel = p.substr(r.size() + 1);
  } else if (r == "." && !p.starts_with("/") && !p.starts_with("../") && p != "..") {
    rel = p;
  }
  if (I.IsEntry(rel.empty() ? base : rel)) return roleEntry;
  if (DirName(path) == root && helpers::TextExts.contains(helpers::LowerExt(path))) {
    return roleRootScript;
  }
  return roleScript;
}

bool isProjectDir(const std::string& dir) {
  for (const auto& m : projectMarkers) {
    struct stat st {};
    NoteRead(dir, m);
    if (::stat((dir + "/" + m).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

std::string repoRootOf(const std::string& path, const std::string& root) {
  const std::string cleanRoot = CleanPath(root);
  std::string gitDir, projectDir;
  for (std::string dir = DirName(path);;) {
    if (gitDir.empty()) {
      struct stat st {};
      NoteRead(dir, ".git");
      if (::lstat((dir + "/.git").c_str(), &st) == 0) gitDir = dir;
    }
    if (gitDir.empty() && projectDir.empty() && isProjectDir(dir)) projectDir = dir;
    if (dir == cleanRoot || (!gitDir.empty() && gitDir != cleanRoot)) break;
    std::string parent = DirName(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  if (!gitDir.empty() && gitDir != cleanRoot) return gitDir;
  if (!projectDir.empty()) return projectDir;
  if (!gitDir.empty()) return gitDir;
  return root;
}

findings::Finding withEvidence(findings::Finding f, std::string_view text, const iocs::IOCs& I) {
  return attachEvidence(std::move(f), helpers::Evidence(text, I, kEvidenceLines));
}

Findings Repo::checkFile(const std::string& path, int role, const struct stat* known,
                         const helpers::File* open) {
  struct stat info {};
  if (known != nullptr && S_ISREG(known->st_mode)) {
    info = *known;
  } else {
    NoteRead(path);
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return {};
  }
  // Only a regular file has content to judge; a FIFO or device is never opened.
  if (!S_ISREG(info.st_mode)) return {};
  const std::string kind = fmt::format("file:{}", role);
  if (Clean(CleanFiles, I, path, kind, info)) {
    ++FilesChecked;  // every role's checks include the signature check
    return {};
  }
  Findings out = checkContent(path, role, info, open);
  if (out.empty()) {
    Remember(CleanFiles, I, path, kind, info);
  } else {
    Forget(CleanFiles, path, kind);
  }
  return out;
}

Findings Repo::checkContent(const std::string& path, int role, const struct stat& info,
                            const helpers::File* open) {
  if (!I || role < 0 || role > 3) return {};
  std::string text;
  if (open == nullptr) {
    text = helpers::ReadBytes(path, kWholeRead).value_or("");
  } else if (auto whole = helpers::ReadWholeFrom(*open, path, kWholeRead)) {
    text = std::move(*whole);
  }
  const bool tail = text.empty() && static_cast<int64_t>(info.st_size) > kWholeRead;
  if (tail) text = helpers::ReadTail(path, kTailRead);

  // The allow marker sits in the first 512 bytes, which a whole read already holds.
  std::optional<bool> allowed;
  auto isAllowed = [&] {
    if (!allowed) {
      allowed = tail ? helpers::IsAllowlisted(path, *I) : allowlistedHead(path, *I, text);
    }
    return *allowed;
  };

  // One literal search of the text serves the entry hook and signature checks.
  std::optional<std::vector<char>> literals;
  auto found = [&]() -> const std::vector<char>& {
    if (!literals) indexFor(I).lits.Found(text, literals.emplace());
    return *literals;
  };

  Findings out;
  auto append = [&](Findings more) {
    for (auto& f : more) out.push_back(std::move(f));
  };
  for (int c : roleChecks[static_cast<size_t>(role)]) {
    switch (c) {
      case checkSignatures: {
        if (text.empty()) break;
        ++FilesChecked;
        if (isAllowed()) break;
        Findings hits = signatureRules(I, path, text, &found());
        if (tail) {
          for (auto& f : hits) {
            f.Meta.Cleanable = false;
            f.Details += kTailNote;
          }
        }
        append(std::move(hits));
        break;
      }
      case checkSizeAndLines:
        append(sizeAndLinesIn(path, tail ? std::string_view() : std::string_view(text),
                              static_cast<int64_t>(info.st_size)));
        break;
      case checkObfuscation:
        if (!tail) append(obfuscationIn(path, text));
        break;
      case checkHiddenCode:
        if (!tail) append(hiddenCodeIn(path, text));
        break;
      case checkInvisible:
        if (!tail) append(invisibleCodeIn(path, text));
        break;
      case checkEntryHook: {
        if (role == roleRootScript || role == roleScript) {
          std::string ext = helpers::LowerExt(path);
          if (ext == ".md" || ext == ".txt") break;
        }
        // Both hook forms spell out atob.
        if (tail || !found()[indexFor(I).hookWord] || isAllowed()) break;
        append(entryHookRule(*I, path, text));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

Findings Repo::signaturesIn(const std::string& path, std::string_view text) {
  ++FilesChecked;
  if (!I || helpers::IsAllowlisted(path, *I)) return {};
  return signatureRules(I, path, text);
}

Findings Repo::sizeAndLinesIn(const std::string& path, std::string_view text, int64_t size) {
  const std::string base = BaseName(path);
  Findings out;
  if (size > kLargeConfig) {
    out.push_back(newFinding(
        Severity::Info, "file_anomaly", fmt::format("{} is large ({} bytes)", base, size), path,
        "Framework config files are normally <1 KB. PolinRider appends 5-80 KB payloads.",
        "Inspect " + ShellQuote(path) + "; strip anything after the real export."));
  }
  size_t number = 1;
  for (size_t start = 0; start <= text.size(); ++number) {
    size_t nl = text.find('\n', start);
    size_t end = nl == npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.size() > kLongLine) {
      std::string title = fmt::format("{} line {} is {} chars", base, number, line.size());
      Severity sev = Severity::Info;
      if (firstMatch(hiddenPayloadRe(), line)) {
        title += " with hidden payload after whitespace";
        sev = Severity::High;
      }
      out.push_back(
          newFinding(sev, "file_anomaly", std::move(title), path,
                     "PolinRider hides its payload after ~280 spaces on the export line.",
                     fmt::format("Open {}, go to line {}, scroll right, delete the trailing code.",
                                 ShellQuote(path), number)));
      break;
    }
    if (nl == npos) break;
    start = nl + 1;
  }
  return out;
}

Findings Repo::entryHookIn(const std::string& path, std::string_view text) {
  if (!I || !mayHoldHook(text) || helpers::IsAllowlisted(path, *I)) return {};
  return entryHookRule(*I, path, text);
}

Findings Repo::invisibleCodeIn(const std::string& path, std::string_view text) {
  if (!I || !scriptExtensions.contains(helpers::LowerExt(path)) || text.size() > kInvisibleMax) {
    return {};
  }
  auto runs = invisibleRuns(text, kMaxRuns);
  if (runs.empty()) return {};
  invisibleRun best = runs.front();
  for (const auto& r : runs) {
    if (r.runes > best.runes) best = r;
  }
  size_t line =
      1 + static_cast<size_t>(std::count(
              text.begin(), text.begin() + static_cast<std::ptrdiff_t>(best.start), '\n'));
  findings::Finding f;
  f.Category = "invisible_code";
  f.Path = path;
  f.Title = fmt::format("{} invisible characters in a row at line {}", best.runes, line);
  f.Meta.Evidence.push_back(
      fmt::format("{} zero-width or hidden characters in a row on line {}", best.runes, line));
  std::optional<std::string_view> sink;
  if (I->ExecSink) sink = firstMatch(*I->ExecSink, text);
  auto decoder = firstMatch(decoderRe(), text);
  if (sink && decoder) {
    f.Severity = Severity::Critical;
    f.Details = fmt::format(
        "The characters draw nothing, and the same file decodes text ({}) and runs "
        "code ({}).",
        utf8::TrimSpace(*decoder), utf8::TrimSpace(*sink));
    f.Remediation =
        "Restore the file from a clean commit; the line with the invisible characters is the "
        "hidden payload.";
    f.Meta.Evidence.push_back("decodes text with " + std::string(*decoder));
    f.Meta.Evidence.push_back("runs code with " + std::string(*sink));
    f.Meta.Matched = fmt::format("{} invisible characters", best.runes);
  } else {
    f.Severity = Severity::Warning;
    f.Details =
        "Hidden characters in source code can carry a payload. Nothing here decodes and runs "
        "them, so this is only a warning.";
    f.Remediation = "Open " + ShellQuote(path) +
                    " in a hex or Unicode-aware viewer, or restore it from a clean commit if you "
                    "did not add them.";
  }
  return {std::move(f)};
}

Findings Repo::obfuscationIn(const std::string& path, std::string_view text) {
  if (!I || !I->ExecSink || !scriptExtensions.contains(helpers::LowerExt(path)) ||
      RE2::PartialMatch(path, minifiedScriptRe()) || text.size() > kObfuscationMax) {
    return {};
  }
  // Both must hold; the sink search is the cheaper of the two.
  auto sink = firstMatch(*I->ExecSink, text);
  if (!sink) return {};
  auto score = helpers::ObfuscationScore(text);
  if (score.Score <= 2) return {};
  const std::string base = BaseName(path);
  const std::string reasons = Join(score.Reasons, ", ");
  auto f =
      newFinding(Severity::High, "obfuscated_code", "Obfuscated code in " + base, path,
                 "Looks machine-obfuscated (" + reasons + ") and calls " + sinkName(*sink) + ".",
                 "Compare " + ShellQuote(base) +
                     " with its last trusted version; a hand-written file has no reason to "
                     "be obfuscated.");
  f.Meta.Matched = reasons;
  f.Meta.Evidence = score.Reasons;
  return {std::move(f)};
}

Findings Repo::hiddenCodeIn(const std::string& path, std::string_view text) {
  if (!I || !I->HiddenPad || text.empty() || text.size() > kHiddenMax ||
      !scriptExtensions.contains(helpers::LowerExt(path)) || !hasBlankRun(text, paddingOf(*I))) {
    return {};
  }
  size_t pads = 0;
  std::optional<findings::Finding> found;
  // Many runs on one long line share its facts rather than each reading it to its end.
  helpers::HiddenTails tails(text, *I);
  eachMatch(*I->HiddenPad, text, [&](size_t s, size_t e) {
    ++pads;
    // The hidden part starts at the match's last character, which may take several bytes.
    size_t from = e - 1;
    while (from > s && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    std::string_view hidden = tails.Hidden(from);
    std::string verdict;
    if (std::string sink = tails.Sink(from); !sink.empty()) {
      verdict = "calls " + sinkName(sink);
    } else if (auto score = tails.Score(from); score.Score > 2) {
      verdict = "is obfuscated (" + Join(score.Reasons, ", ") + ")";
    } else {
      return pads < kMaxPads;
    }
    const size_t at = hidden.empty() ? from : static_cast<size_t>(hidden.data() - text.data());
    const size_t lineNo =
        1 + static_cast<size_t>(
                std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    const size_t prevNL = at == 0 ? npos : text.rfind('\n', at - 1);
    const size_t column = at - (prevNL == npos ? 0 : prevNL + 1) + 1;
    const size_t blanks = from - s;
    const std::string_view shown = cut(hidden, kHiddenQuote);
    auto f = newFinding(
        Severity::Critical, "hidden_code",
        fmt::format("Code hidden off-screen at line {}, column {}", lineNo, column), path,
        fmt::format("{} spaces or tabs push code past the edge of the editor; the hidden part {}.",
                    blanks, verdict),
        "Remove the hidden code (quorvalith scan --fix), or restore the file from a clean commit.");
    f.Meta.Cleanable = true;
    f.Meta.Matched = std::string(shown);
    f.Meta.Evidence.push_back(
        fmt::format("{} whitespace characters before code on line {}", blanks, lineNo));
    f.Meta.Evidence.push_back(fmt::format("hidden code {}: {}", verdict, Quote(shown)));
    found = std::move(f);
    return false;
  });
  if (!found) return {};
  return {std::move(*found)};
}

Findings Repo::CheckObfuscation(const std::string& path) {
  if (!scriptExtensions.contains(helpers::LowerExt(path)) ||
      RE2::PartialMatch(path, minifiedScriptRe())) {
    return {};
  }
  auto text = helpers::ReadBytes(path, static_cast<int64_t>(kObfuscationMax));
  if (!text || text->empty()) return {};
  return obfuscationIn(path, *text);
}

}  // namespace qv::scan
