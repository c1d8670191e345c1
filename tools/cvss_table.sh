#!/usr/bin/env bash
# Regenerates src/osv/testdata/cvss_scores.tsv, the CVSS scores the calculator in
# src/osv is checked against. Needs node and npm; the tests themselves never do.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent ae-cvss-calculator@1.0.13)
CVSS_CALC_DIR="$work" node tools/cvss_table.js >src/osv/testdata/cvss_scores.tsv
wc -l src/osv/testdata/cvss_scores.tsv
