#!/usr/bin/env bash
# Folder scan throughput against ripgrep searching the built-in literal signatures in the
# very same files, all figures from one run: five rounds, each running every command once in
# turn so that a busy spell of the machine falls on all of them, and the best of each.
#
#   bench/scan_vs_rg.sh SCAN_BENCH DIR [BEFORE_SCAN_BENCH]
#
# SCAN_BENCH is a release build of bench/scan_bench; DIR is scanned with --deep as one
# project. BEFORE_SCAN_BENCH, when given, is an earlier scan_bench measured the same way
# (it runs with its own default threads). ripgrep (rg) must be on PATH.
set -euo pipefail
bench=$1 dir=$2 before=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(getconf _NPROCESSORS_ONLN)

python3 -c 'import json,sys; print("\n".join(json.load(open(sys.argv[1]))["literal_signatures"]))' \
  "$here/../data/iocs.json" >"$work/sigs"
"$bench" "$dir" --deep --as-project --list "$work/files" >/dev/null
bytes=$(xargs -0 -a "$work/files" stat -c %s | awk '{s += $1} END {print s}')
files=$(tr -cd '\0' <"$work/files" | wc -c)
echo "files $files, bytes $bytes, processors online $cores"

best() { awk 'NR == 1 || $1 < m {m = $1} END {print m}'; }
scanSecs() {  # scan_bench arguments...
  "$@" | awk '/^seconds / {print $2}'
}
rgSecs() {  # thread count
  # One rg process over the whole list: the argument space grows with the stack limit.
  # rg ends with status 1 when nothing matches.
  (ulimit -s unlimited && xargs -0 -s 100000000 -a "$work/files" \
    rg -uu -F -f "$work/sigs" --stats -j"$1" 2>/dev/null || true) |
    awk -v want="$files" '/ files searched$/ {n += $1} / seconds$/ && !/spent/ {s += $1}
      END {if (n != want) {print "rg searched " n " files" > "/dev/stderr"; exit 1} print s}'
}
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
line() { printf '%-28s %8.3f s %8s MB/s\n' "$1" "$2" "$(rate "$2")"; }

for _ in 1 2 3 4 5; do
  if [[ -n $before ]]; then scanSecs "$before" "$dir" --deep --as-project >>"$work/b"; fi
  scanSecs "$bench" "$dir" --deep --as-project --threads 1 >>"$work/s1"
  scanSecs "$bench" "$dir" --deep --as-project --threads "$cores" >>"$work/sn"
  rgSecs 1 >>"$work/r1"
  rgSecs "$cores" >>"$work/rn"
done
if [[ -n $before ]]; then line "scan before" "$(best <"$work/b")"; fi
s1=$(best <"$work/s1") sn=$(best <"$work/sn") r1=$(best <"$work/r1") rn=$(best <"$work/rn")
line "scan, 1 thread" "$s1"
line "scan, $cores threads" "$sn"
line "rg -j1" "$r1"
line "rg -j$cores" "$rn"
awk -v s1="$s1" -v sn="$sn" -v r1="$r1" -v rn="$rn" 'BEGIN {
  printf "scan/rg, 1 thread: %.2fx; all threads: %.2fx\n", r1 / s1, rn / sn }'
