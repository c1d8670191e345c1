// Writes the CVSS score table that the osv tests check the program's calculator against:
// one "vector<TAB>score" line per vector, scored by the ae-cvss-calculator npm package.
// Run through tools/cvss_table.sh, which installs the calculator in a temporary folder.
"use strict";
const path = require("path");
const calc = require(path.join(process.env.CVSS_CALC_DIR, "node_modules", "ae-cvss-calculator"));

// A fixed seed keeps the table the same from run to run.
let seed = 0x5eed1234;
function rand(n) {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return (((t ^ (t >>> 14)) >>> 0) % n);
}
const pick = (values) => values[rand(values.length)];

const v3Base = [["AV", "NALP"], ["AC", "LH"], ["PR", "NLH"], ["UI", "NR"], ["S", "UC"],
  ["C", "HLN"], ["I", "HLN"], ["A", "HLN"]];
const v3Temporal = [["E", "XUPFH"], ["RL", "XOTWU"], ["RC", "XURC"]];

const v4Base = [["AV", "NALP"], ["AC", "LH"], ["AT", "NP"], ["PR", "NLH"], ["UI", "NPA"],
  ["VC", "HLN"], ["VI", "HLN"], ["VA", "HLN"], ["SC", "HLN"], ["SI", "HLN"], ["SA", "HLN"]];
const v4Optional = [["E", "XAPU"], ["CR", "XHML"], ["IR", "XHML"], ["AR", "XHML"],
  ["MAV", "XNALP"], ["MAC", "XLH"], ["MAT", "XNP"], ["MPR", "XNLH"], ["MUI", "XNPA"],
  ["MVC", "XHLN"], ["MVI", "XHLN"], ["MVA", "XHLN"], ["MSC", "XHLN"], ["MSI", "XSHLN"],
  ["MSA", "XSHLN"], ["S", "XNP"], ["AU", "XNY"], ["R", "XAUI"], ["V", "XDC"], ["RE", "XLMH"]];

const join = (prefix, parts) => prefix + "/" + parts.map(([k, v]) => k + ":" + v).join("/");
const randomParts = (defs) => defs.map(([k, vs]) => [k, pick(vs)]);

// Every CVSS 3 base vector whose unrounded score sits on or just above a tenth: the
// cases where rounding up goes wrong first.
function v3Raw(parts) {
  const m = Object.fromEntries(parts);
  const changed = m.S === "C";
  const w = { AV: { N: 0.85, A: 0.62, L: 0.55, P: 0.2 }, AC: { L: 0.77, H: 0.44 },
    UI: { N: 0.85, R: 0.62 }, CIA: { H: 0.56, L: 0.22, N: 0 } };
  const pr = changed ? { N: 0.85, L: 0.68, H: 0.5 }[m.PR] : { N: 0.85, L: 0.62, H: 0.27 }[m.PR];
  const iss = 1 - (1 - w.CIA[m.C]) * (1 - w.CIA[m.I]) * (1 - w.CIA[m.A]);
  const impact = changed ? 7.52 * (iss - 0.029) - 3.25 * Math.pow(iss - 0.02, 15) : 6.42 * iss;
  const expl = 8.22 * w.AV[m.AV] * w.AC[m.AC] * pr * w.UI[m.UI];
  if (impact <= 0) return 0;
  return changed ? Math.min(1.08 * (impact + expl), 10) : Math.min(impact + expl, 10);
}
function allV3(defs, i = 0, acc = []) {
  if (i === defs.length) return [acc];
  return [...defs[i][1]].flatMap((v) => allV3(defs, i + 1, [...acc, [defs[i][0], v]]));
}

const rows = [];
const add = (vector, score) => rows.push(vector + "\t" + score);

for (const [prefix, Cls] of [["CVSS:3.0", calc.Cvss3P0], ["CVSS:3.1", calc.Cvss3P1]]) {
  const vectors = new Set();
  for (const parts of allV3(v3Base)) {
    const tenths = v3Raw(parts) * 10;
    const frac = tenths - Math.floor(tenths);
    if (frac < 1e-4 || frac > 1 - 1e-4) vectors.add(join(prefix, parts));
  }
  while (vectors.size < 260) vectors.add(join(prefix, randomParts(v3Base)));
  for (let i = 0; i < 20; i++) {
    vectors.add(join(prefix, [...randomParts(v3Base), ...randomParts(v3Temporal)]));
  }
  for (const v of vectors) add(v, new Cls(v).calculateScores().base);
}

const v4 = new Set([
  "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:H/SI:H/SA:H",
  "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:N/VI:N/VA:N/SC:N/SI:N/SA:N",
  "CVSS:4.0/AV:P/AC:H/AT:P/PR:H/UI:A/VC:L/VI:N/VA:N/SC:N/SI:N/SA:N/E:U",
  "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N/E:U/MSI:S",
  "CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N/MVC:N/MVI:N/MVA:N",
  "CVSS:4.0/AV:L/AC:L/AT:N/PR:L/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N/CR:L/IR:L/AR:L",
]);
while (v4.size < 400) v4.add(join("CVSS:4.0", randomParts(v4Base)));
while (v4.size < 700) {
  const extra = randomParts(v4Optional).filter(() => rand(3) === 0);
  v4.add(join("CVSS:4.0", [...randomParts(v4Base), ...extra]));
}
for (const v of v4) add(v, new calc.Cvss4P0(v).calculateScores().overall);

process.stdout.write(
  "# vector\tscore, scored by ae-cvss-calculator " +
    require(path.join(process.env.CVSS_CALC_DIR, "node_modules", "ae-cvss-calculator", "package.json")).version +
    "; regenerate with tools/cvss_table.sh\n" + rows.join("\n") + "\n");
