#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a while.
#   fuzz/run.sh [seconds-per-target] [target...]
#   fuzz/run.sh --replay [target...]   run each target once over every file of its seed corpora
# Targets are the names after "fuzz_" (deps_npm, marker, ...); all when none are given.
# The build goes to QV_FUZZ_BUILD (build/fuzz). At most QV_FUZZ_JOBS (4) compile jobs and
# targets run at once. New inputs go to <build>/fuzz/work/<target>/corpus, crashes and hangs
# to <build>/fuzz/work/<target>/artifacts; the exit status is 1 when this run left any there,
# or, with --replay, when any seed failed.
set -euo pipefail
cd "$(dirname "$0")/.."

replay=0
secs=60
if [ "${1:-}" = "--replay" ]; then
  replay=1
  shift
elif [ $# -gt 0 ]; then
  secs=$1
  shift
fi
build=${QV_FUZZ_BUILD:-build/fuzz}
jobs=${QV_FUZZ_JOBS:-4}
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=undefined"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TESTS=OFF \
  -DQV_SANITIZE=OFF -DQV_FRONTEND=OFF -DQV_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/fuzz_*.seeds; do
    t=$(basename "$f" .seeds)
    targets+=("${t#fuzz_}")
  done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

seedDirs() {
  grep -v '^$' "$build/fuzz/fuzz_$1.seeds" || true
}

# Each seed file once, as the replay tests of the sanitizer build do with g++; libFuzzer runs
# the files it is given and exits, writing nothing beside them.
replay_one() {
  local t=$1 work="$build/fuzz/work/$1"
  mkdir -p "$work/artifacts"
  local dirs=() files=()
  mapfile -t dirs < <(seedDirs "$t")
  [ ${#dirs[@]} -eq 0 ] || mapfile -t files < <(find "${dirs[@]}" -type f | sort)
  if [ ${#files[@]} -eq 0 ]; then
    echo "$t: no seeds"
    return 0
  fi
  if "$build/fuzz/fuzz_$t" -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" \
    "${files[@]}" >"$work/replay.log" 2>&1; then
    echo "$t: ${#files[@]} seeds replayed"
  else
    echo "$t: FAILED on its seeds (see $work/replay.log)"
    tail -n 30 "$work/replay.log" | sed 's/^/  /'
    return 1
  fi
}

if [ "$replay" -eq 1 ]; then
  failed=0
  for t in "${targets[@]}"; do
    replay_one "$t" || failed=1
  done
  exit "$failed"
fi

run_one() {
  local t=$1 work="$build/fuzz/work/$1"
  mkdir -p "$work/corpus" "$work/artifacts"
  local seeds=()
  mapfile -t seeds < <(seedDirs "$t")
  "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" \
    >"$work/log" 2>&1 || true
}

stamp="$build/fuzz/work/.started"
mkdir -p "$build/fuzz/work" && touch "$stamp"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $t for ${secs}s"
  run_one "$t" &
  running=$((running + 1))
done
wait || true

found=0
for t in "${targets[@]}"; do
  work="$build/fuzz/work/$t"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 || true)
  arts=$(find "$work/artifacts" -type f -newer "$stamp" | wc -l)
  echo "$t: ${runs:-?} runs, ${cov:-cov: ?}, $arts artifacts"
  if [ "$arts" -gt 0 ]; then
    found=1
    find "$work/artifacts" -type f -newer "$stamp" | sed 's/^/  /'
  fi
done
exit "$found"
