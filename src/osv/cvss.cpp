#include "osv/cvss.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace qv::osv {
namespace {

using Metrics = std::map<std::string_view, std::string_view>;

struct MetricDef {
  std::string_view name;
  std::string_view values;  // one letter per allowed value
  bool required;
};

// Splits "CVSS:x.y/K:V/..." after its prefix into metrics, each allowed once with one of
// its values; every required metric must be there.
std::optional<Metrics> parseVector(std::string_view vector, std::string_view prefix,
                                   const std::vector<MetricDef>& defs) {
  if (!vector.starts_with(prefix)) return std::nullopt;
  std::string_view rest = vector.substr(prefix.size());
  Metrics m;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    size_t colon = part.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view key = part.substr(0, colon);
    std::string_view value = part.substr(colon + 1);
    auto def =
        std::find_if(defs.begin(), defs.end(), [&](const MetricDef& d) { return d.name == key; });
    if (def == defs.end() || value.size() != 1 ||
        def->values.find(value[0]) == std::string_view::npos || !m.emplace(key, value).second) {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const auto& d : defs) {
    if (d.required && !m.contains(d.name)) return std::nullopt;
  }
  return m;
}

const std::vector<MetricDef>& cvss3Defs() {
  static const std::vector<MetricDef> defs = {
      {"AV", "NALP", true},   {"AC", "LH", true},     {"PR", "NLH", true},
      {"UI", "NR", true},     {"S", "UC", true},      {"C", "HLN", true},
      {"I", "HLN", true},     {"A", "HLN", true},     {"E", "XUPFH", false},
      {"RL", "XOTWU", false}, {"RC", "XURC", false},  {"CR", "XLMH", false},
      {"IR", "XLMH", false},  {"AR", "XLMH", false},  {"MAV", "XNALP", false},
      {"MAC", "XLH", false},  {"MPR", "XNLH", false}, {"MUI", "XNR", false},
      {"MS", "XUC", false},   {"MC", "XNLH", false},  {"MI", "XNLH", false},
      {"MA", "XNLH", false},
  };
  return defs;
}

double weight(std::string_view v, std::string_view letters, std::initializer_list<double> ws) {
  return *(ws.begin() + letters.find(v[0]));
}

// CVSS 3.1 rounds up on an integer form of the value so that 4.000000001 stays 4.0.
double roundUp31(double x) {
  auto i = static_cast<long long>(std::llround(x * 100000));
  if (i % 10000 == 0) return static_cast<double>(i) / 100000.0;
  return (std::floor(static_cast<double>(i) / 10000) + 1) / 10.0;
}

double roundUp30(double x) { return std::ceil(x * 10) / 10; }

}  // namespace

std::optional<double> CVSS3Score(std::string_view vector) {
  bool v31 = vector.starts_with("CVSS:3.1/");
  if (!v31 && !vector.starts_with("CVSS:3.0/")) return std::nullopt;
  auto m = parseVector(vector, v31 ? "CVSS:3.1/" : "CVSS:3.0/", cvss3Defs());
  if (!m) return std::nullopt;
  bool changed = (*m)["S"] == "C";
  double av = weight((*m)["AV"], "NALP", {0.85, 0.62, 0.55, 0.2});
  double ac = weight((*m)["AC"], "LH", {0.77, 0.44});
  double pr = changed ? weight((*m)["PR"], "NLH", {0.85, 0.68, 0.5})
                      : weight((*m)["PR"], "NLH", {0.85, 0.62, 0.27});
  double ui = weight((*m)["UI"], "NR", {0.85, 0.62});
  double c = weight((*m)["C"], "HLN", {0.56, 0.22, 0});
  double i = weight((*m)["I"], "HLN", {0.56, 0.22, 0});
  double a = weight((*m)["A"], "HLN", {0.56, 0.22, 0});
  double iss = 1 - ((1 - c) * (1 - i) * (1 - a));
  double impact = changed ? 7.52 * (iss - 0.029) - 3.25 * std::pow(iss - 0.02, 15) : 6.42 * iss;
  double exploitability = 8.22 * av * ac * pr * ui;
  if (impact <= 0) return 0.0;
  double raw = changed ? std::min(1.08 * (impact + exploitability), 10.0)
                       : std::min(impact + exploitability, 10.0);
  return v31 ? roundUp31(raw) : roundUp30(raw);
}

namespace {

const std::vector<MetricDef>& cvss4Defs() {
  static const std::vector<MetricDef> defs = {
      {"AV", "NALP", true},    {"AC", "LH", true},      {"AT", "NP", true},
      {"PR", "NLH", true},     {"UI", "NPA", true},     {"VC", "HLN", true},
      {"VI", "HLN", true},     {"VA", "HLN", true},     {"SC", "HLN", true},
      {"SI", "HLN", true},     {"SA", "HLN", true},     {"E", "XAPU", false},
      {"CR", "XHML", false},   {"IR", "XHML", false},   {"AR", "XHML", false},
      {"MAV", "XNALP", false}, {"MAC", "XLH", false},   {"MAT", "XNP", false},
      {"MPR", "XNLH", false},  {"MUI", "XNPA", false},  {"MVC", "XHLN", false},
      {"MVI", "XHLN", false},  {"MVA", "XHLN", false},  {"MSC", "XHLN", false},
      {"MSI", "XSHLN", false}, {"MSA", "XSHLN", false}, {"S", "XNP", false},
      {"AU", "XNY", false},    {"R", "XAUI", false},    {"V", "XDC", false},
      {"RE", "XLMH", false},   {"U", "X", false},
  };
  return defs;
}

// The score of every macro vector (the levels of its six equivalence sets), as the
// CVSS 4.0 standard publishes them.
const std::map<std::string_view, double>& macroScores() {
  static const std::map<std::string_view, double> table = {
      {"000000", 10.0}, {"000001", 9.9},  {"000010", 9.8}, {"000011", 9.5}, {"000020", 9.5},
      {"000021", 9.2},  {"000100", 10.0}, {"000101", 9.6}, {"000110", 9.3}, {"000111", 8.7},
      {"000120", 9.1},  {"000121", 8.1},  {"000200", 9.3}, {"000201", 9.0}, {"000210", 8.9},
      {"000211", 8.0},  {"000220", 8.1},  {"000221", 6.8}, {"001000", 9.8}, {"001001", 9.5},
      {"001010", 9.5},  {"001011", 9.2},  {"001020", 9.0}, {"001021", 8.4}, {"001100", 9.3},
      {"001101", 9.2},  {"001110", 8.9},  {"001111", 8.1}, {"001120", 8.1}, {"001121", 6.5},
      {"001200", 8.8},  {"001201", 8.0},  {"001210", 7.8}, {"001211", 7.0}, {"001220", 6.9},
      {"001221", 4.8},  {"002001", 9.2},  {"002011", 8.2}, {"002021", 7.2}, {"002101", 7.9},
      {"002111", 6.9},  {"002121", 5.0},  {"002201", 6.9}, {"002211", 5.5}, {"002221", 2.7},
      {"010000", 9.9},  {"010001", 9.7},  {"010010", 9.5}, {"010011", 9.2}, {"010020", 9.2},
      {"010021", 8.5},  {"010100", 9.5},  {"010101", 9.1}, {"010110", 9.0}, {"010111", 8.3},
      {"010120", 8.4},  {"010121", 7.1},  {"010200", 9.2}, {"010201", 8.1}, {"010210", 8.2},
      {"010211", 7.1},  {"010220", 7.2},  {"010221", 5.3}, {"011000", 9.5}, {"011001", 9.3},
      {"011010", 9.2},  {"011011", 8.5},  {"011020", 8.5}, {"011021", 7.3}, {"011100", 9.2},
      {"011101", 8.2},  {"011110", 8.0},  {"011111", 7.2}, {"011120", 7.0}, {"011121", 5.9},
      {"011200", 8.4},  {"011201", 7.0},  {"011210", 7.1}, {"011211", 5.2}, {"011220", 5.0},
      {"011221", 3.0},  {"012001", 8.6},  {"012011", 7.5}, {"012021", 5.2}, {"012101", 7.1},
      {"012111", 5.2},  {"012121", 2.9},  {"012201", 6.3}, {"012211", 2.9}, {"012221", 1.7},
      {"100000", 9.8},  {"100001", 9.5},  {"100010", 9.4}, {"100011", 8.7}, {"100020", 9.1},
      {"100021", 8.1},  {"100100", 9.4},  {"100101", 8.9}, {"100110", 8.6}, {"100111", 7.4},
      {"100120", 7.7},  {"100121", 6.4},  {"100200", 8.7}, {"100201", 7.5}, {"100210", 7.4},
      {"100211", 6.3},  {"100220", 6.3},  {"100221", 4.9}, {"101000", 9.4}, {"101001", 8.9},
      {"101010", 8.8},  {"101011", 7.7},  {"101020", 7.6}, {"101021", 6.7}, {"101100", 8.6},
      {"101101", 7.6},  {"101110", 7.4},  {"101111", 5.8}, {"101120", 5.9}, {"101121", 5.0},
      {"101200", 7.2},  {"101201", 5.7},  {"101210", 5.7}, {"101211", 5.2}, {"101220", 5.2},
      {"101221", 2.5},  {"102001", 8.3},  {"102011", 7.0}, {"102021", 5.4}, {"102101", 6.5},
      {"102111", 5.8},  {"102121", 2.6},  {"102201", 5.3}, {"102211", 2.1}, {"102221", 1.3},
      {"110000", 9.5},  {"110001", 9.0},  {"110010", 8.8}, {"110011", 7.6}, {"110020", 7.6},
      {"110021", 7.0},  {"110100", 9.0},  {"110101", 7.7}, {"110110", 7.5}, {"110111", 6.2},
      {"110120", 6.1},  {"110121", 5.3},  {"110200", 7.7}, {"110201", 6.6}, {"110210", 6.8},
      {"110211", 5.9},  {"110220", 5.2},  {"110221", 3.0}, {"111000", 8.9}, {"111001", 7.8},
      {"111010", 7.6},  {"111011", 6.7},  {"111020", 6.2}, {"111021", 5.8}, {"111100", 7.4},
      {"111101", 5.9},  {"111110", 5.7},  {"111111", 5.7}, {"111120", 4.7}, {"111121", 2.3},
      {"111200", 6.1},  {"111201", 5.2},  {"111210", 5.7}, {"111211", 2.9}, {"111220", 2.4},
      {"111221", 1.6},  {"112001", 7.1},  {"112011", 5.9}, {"112021", 3.0}, {"112101", 5.8},
      {"112111", 2.6},  {"112121", 1.5},  {"112201", 2.3}, {"112211", 1.3}, {"112221", 0.6},
      {"200000", 9.3},  {"200001", 8.7},  {"200010", 8.6}, {"200011", 7.2}, {"200020", 7.5},
      {"200021", 5.8},  {"200100", 8.6},  {"200101", 7.4}, {"200110", 7.4}, {"200111", 6.1},
      {"200120", 5.6},  {"200121", 3.4},  {"200200", 7.0}, {"200201", 5.4}, {"200210", 5.2},
      {"200211", 4.0},  {"200220", 4.0},  {"200221", 2.2}, {"201000", 8.5}, {"201001", 7.5},
      {"201010", 7.4},  {"201011", 5.5},  {"201020", 6.2}, {"201021", 5.1}, {"201100", 7.2},
      {"201101", 5.7},  {"201110", 5.5},  {"201111", 4.1}, {"201120", 4.6}, {"201121", 1.9},
      {"201200", 5.3},  {"201201", 3.6},  {"201210", 3.4}, {"201211", 1.9}, {"201220", 1.9},
      {"201221", 0.8},  {"202001", 6.4},  {"202011", 5.1}, {"202021", 2.0}, {"202101", 4.7},
      {"202111", 2.1},  {"202121", 1.1},  {"202201", 2.4}, {"202211", 0.9}, {"202221", 0.4},
      {"210000", 8.8},  {"210001", 7.5},  {"210010", 7.3}, {"210011", 5.3}, {"210020", 6.0},
      {"210021", 5.0},  {"210100", 7.3},  {"210101", 5.5}, {"210110", 5.9}, {"210111", 4.0},
      {"210120", 4.1},  {"210121", 2.0},  {"210200", 5.4}, {"210201", 4.3}, {"210210", 4.5},
      {"210211", 2.2},  {"210220", 2.0},  {"210221", 1.1}, {"211000", 7.5}, {"211001", 5.5},
      {"211010", 5.8},  {"211011", 4.5},  {"211020", 4.0}, {"211021", 2.1}, {"211100", 6.1},
      {"211101", 5.1},  {"211110", 4.8},  {"211111", 1.8}, {"211120", 2.0}, {"211121", 0.9},
      {"211200", 4.6},  {"211201", 1.8},  {"211210", 1.7}, {"211211", 0.7}, {"211220", 0.8},
      {"211221", 0.2},  {"212001", 5.3},  {"212011", 2.4}, {"212021", 1.4}, {"212101", 2.4},
      {"212111", 1.2},  {"212121", 0.5},  {"212201", 1.0}, {"212211", 0.3}, {"212221", 0.1},
  };
  return table;
}

// The effective value of a metric: a modified metric overrides its base metric, and an
// unset threat or requirement metric counts as its worst case.
struct Effective {
  const Metrics& m;
  char operator()(std::string_view name) const {
    auto get = [&](std::string_view k) -> char {
      auto it = m.find(k);
      return it == m.end() ? 'X' : it->second[0];
    };
    if (name == "E") return get("E") == 'X' ? 'A' : get("E");
    if (name == "CR" || name == "IR" || name == "AR") return get(name) == 'X' ? 'H' : get(name);
    char modified = get(std::string("M") + std::string(name));
    if (modified != 'X') return modified;
    return get(name);
  }
};

double level(std::string_view metric, char v) {
  auto pick = [&](std::string_view letters, std::initializer_list<double> ws) {
    size_t at = letters.find(v);
    return at == std::string_view::npos ? 0.0 : *(ws.begin() + at);
  };
  if (metric == "AV") return pick("NALP", {0.0, 0.1, 0.2, 0.3});
  if (metric == "PR") return pick("NLH", {0.0, 0.1, 0.2});
  if (metric == "UI") return pick("NPA", {0.0, 0.1, 0.2});
  if (metric == "AC") return pick("LH", {0.0, 0.1});
  if (metric == "AT") return pick("NP", {0.0, 0.1});
  if (metric == "VC" || metric == "VI" || metric == "VA") return pick("HLN", {0.0, 0.1, 0.2});
  if (metric == "SC") return pick("HLN", {0.1, 0.2, 0.3});
  if (metric == "SI" || metric == "SA") return pick("SHLN", {0.0, 0.1, 0.2, 0.3});
  return pick("HML", {0.0, 0.1, 0.2});  // CR, IR, AR
}

// The highest-severity vectors of each level of each equivalence set.
using Maxes = std::vector<std::string_view>;
const Maxes& eqMaxes(int eq, int lvl, int eq6 = 0) {
  static const std::vector<Maxes> eq1 = {{"AV:N/PR:N/UI:N"},
                                         {"AV:A/PR:N/UI:N", "AV:N/PR:L/UI:N", "AV:N/PR:N/UI:P"},
                                         {"AV:P/PR:N/UI:N", "AV:A/PR:L/UI:P"}};
  static const std::vector<Maxes> eq2 = {{"AC:L/AT:N"}, {"AC:H/AT:N", "AC:L/AT:P"}};
  static const std::vector<std::vector<Maxes>> eq3eq6 = {
      {{"VC:H/VI:H/VA:H/CR:H/IR:H/AR:H"},
       {"VC:H/VI:H/VA:L/CR:M/IR:M/AR:H", "VC:H/VI:H/VA:H/CR:M/IR:M/AR:M"}},
      {{"VC:L/VI:H/VA:H/CR:H/IR:H/AR:H", "VC:H/VI:L/VA:H/CR:H/IR:H/AR:H"},
       {"VC:L/VI:H/VA:L/CR:H/IR:M/AR:H", "VC:L/VI:H/VA:H/CR:H/IR:M/AR:M",
        "VC:H/VI:L/VA:H/CR:M/IR:H/AR:M", "VC:H/VI:L/VA:L/CR:M/IR:H/AR:H",
        "VC:L/VI:L/VA:H/CR:H/IR:H/AR:M"}},
      {{}, {"VC:L/VI:L/VA:L/CR:H/IR:H/AR:H"}}};
  static const std::vector<Maxes> eq4 = {
      {"SC:H/SI:S/SA:S"}, {"SC:H/SI:H/SA:H"}, {"SC:L/SI:L/SA:L"}};
  static const std::vector<Maxes> eq5 = {{"E:A"}, {"E:P"}, {"E:U"}};
  switch (eq) {
    case 1:
      return eq1[lvl];
    case 2:
      return eq2[lvl];
    case 3:
      return eq3eq6[lvl][eq6];
    case 4:
      return eq4[lvl];
    default:
      return eq5[lvl];
  }
}

// The depth of each level, counted in steps of 0.1.
double maxSeverity(int eq, int lvl, int eq6 = 0) {
  static const int eq1[] = {1, 4, 5};
  static const int eq2[] = {1, 2};
  static const int eq3eq6[3][2] = {{7, 6}, {8, 8}, {0, 10}};
  static const int eq4[] = {6, 5, 4};
  switch (eq) {
    case 1:
      return eq1[lvl];
    case 2:
      return eq2[lvl];
    case 3:
      return eq3eq6[lvl][eq6];
    default:
      return eq4[lvl];
  }
}

char valueIn(std::string_view vector, std::string_view metric) {
  size_t pos = 0;
  while (pos < vector.size()) {
    size_t end = vector.find('/', pos);
    if (end == std::string_view::npos) end = vector.size();
    std::string_view part = vector.substr(pos, end - pos);
    if (part.size() == metric.size() + 2 && part.starts_with(metric) &&
        part[metric.size()] == ':') {
      return part.back();
    }
    pos = end + 1;
  }
  return 'X';
}

// The score of a macro vector; NaN when there is no such macro vector.
double lookup(int e1, int e2, int e3, int e4, int e5, int e6) {
  char key[7] = {static_cast<char>('0' + e1),
                 static_cast<char>('0' + e2),
                 static_cast<char>('0' + e3),
                 static_cast<char>('0' + e4),
                 static_cast<char>('0' + e5),
                 static_cast<char>('0' + e6),
                 0};
  auto it = macroScores().find(std::string_view(key, 6));
  if (it == macroScores().end()) return std::numeric_limits<double>::quiet_NaN();
  return it->second;
}

}  // namespace

std::optional<double> CVSS4Score(std::string_view vector) {
  auto parsed = parseVector(vector, "CVSS:4.0/", cvss4Defs());
  if (!parsed) return std::nullopt;
  Effective m{*parsed};

  if (m("VC") == 'N' && m("VI") == 'N' && m("VA") == 'N' && m("SC") == 'N' && m("SI") == 'N' &&
      m("SA") == 'N') {
    return 0.0;
  }

  int eq1 = 0;
  if (m("AV") == 'N' && m("PR") == 'N' && m("UI") == 'N') {
    eq1 = 0;
  } else if ((m("AV") == 'N' || m("PR") == 'N' || m("UI") == 'N') && m("AV") != 'P') {
    eq1 = 1;
  } else {
    eq1 = 2;
  }
  int eq2 = (m("AC") == 'L' && m("AT") == 'N') ? 0 : 1;
  int eq3 = 2;
  if (m("VC") == 'H' && m("VI") == 'H') {
    eq3 = 0;
  } else if (m("VC") == 'H' || m("VI") == 'H' || m("VA") == 'H') {
    eq3 = 1;
  }
  int eq4 = 2;
  if (m("SI") == 'S' || m("SA") == 'S') {
    eq4 = 0;
  } else if (m("SC") == 'H' || m("SI") == 'H' || m("SA") == 'H') {
    eq4 = 1;
  }
  int eq5 = m("E") == 'A' ? 0 : (m("E") == 'P' ? 1 : 2);
  bool eq6High = (m("CR") == 'H' && m("VC") == 'H') || (m("IR") == 'H' && m("VI") == 'H') ||
                 (m("AR") == 'H' && m("VA") == 'H');
  int eq6 = eq6High ? 0 : 1;

  double value = lookup(eq1, eq2, eq3, eq4, eq5, eq6);
  if (std::isnan(value)) return std::nullopt;

  // The scores of the next lower macro vectors; some do not exist.
  double lower1 = lookup(eq1 + 1, eq2, eq3, eq4, eq5, eq6);
  double lower2 = lookup(eq1, eq2 + 1, eq3, eq4, eq5, eq6);
  double lower36 = 0;
  if (eq3 == 0 && eq6 == 0) {
    // Two ways down: take the one with the higher score.
    double left = lookup(eq1, eq2, eq3, eq4, eq5, eq6 + 1);
    double right = lookup(eq1, eq2, eq3 + 1, eq4, eq5, eq6);
    lower36 = left > right ? left : right;
  } else if (eq3 == 1 && eq6 == 0) {
    lower36 = lookup(eq1, eq2, eq3, eq4, eq5, eq6 + 1);
  } else if (eq6 == 1 && eq3 < 2) {
    lower36 = lookup(eq1, eq2, eq3 + 1, eq4, eq5, eq6);
  } else {
    lower36 = lookup(eq1, eq2, eq3 + 1, eq4, eq5, eq6 + 1);
  }
  double lower4 = lookup(eq1, eq2, eq3, eq4 + 1, eq5, eq6);
  double lower5 = lookup(eq1, eq2, eq3, eq4, eq5 + 1, eq6);

  // Distances from the first highest-severity vector of the macro vector that the scored
  // vector does not exceed in any metric.
  static constexpr std::string_view kDistMetrics[] = {"AV", "PR", "UI", "AC", "AT", "VC", "VI",
                                                      "VA", "SC", "SI", "SA", "CR", "IR", "AR"};
  double dist[14] = {};
  for (std::string_view a : eqMaxes(1, eq1)) {
    for (std::string_view b : eqMaxes(2, eq2)) {
      for (std::string_view c : eqMaxes(3, eq3, eq6)) {
        for (std::string_view d : eqMaxes(4, eq4)) {
          for (std::string_view e : eqMaxes(5, eq5)) {
            std::string max = std::string(a) + "/" + std::string(b) + "/" + std::string(c) + "/" +
                              std::string(d) + "/" + std::string(e);
            bool below = false;
            for (int k = 0; k < 14; ++k) {
              dist[k] = level(kDistMetrics[k], m(kDistMetrics[k])) -
                        level(kDistMetrics[k], valueIn(max, kDistMetrics[k]));
              below = below || dist[k] < 0;
            }
            if (!below) goto chosen;
          }
        }
      }
    }
  }
chosen:
  double cur1 = dist[0] + dist[1] + dist[2];
  double cur2 = dist[3] + dist[4];
  double cur36 = dist[5] + dist[6] + dist[7] + dist[11] + dist[12] + dist[13];
  double cur4 = dist[8] + dist[9] + dist[10];

  constexpr double kStep = 0.1;
  int existing = 0;
  double sum = 0;
  auto add = [&](double lower, double current, double depth) {
    if (std::isnan(lower)) return;
    ++existing;
    double available = value - lower;
    sum += available * (current / (depth * kStep));
  };
  add(lower1, cur1, maxSeverity(1, eq1));
  add(lower2, cur2, maxSeverity(2, eq2));
  add(lower36, cur36, maxSeverity(3, eq3, eq6));
  add(lower4, cur4, maxSeverity(4, eq4));
  if (!std::isnan(lower5)) ++existing;  // the threat set always counts a distance of zero

  double mean = existing == 0 ? 0 : sum / existing;
  value -= mean;
  value = std::clamp(value, 0.0, 10.0);
  constexpr double kEpsilon = 1e-6;
  return std::round((value + kEpsilon) * 10) / 10;
}

}  // namespace qv::osv
