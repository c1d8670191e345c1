#!/usr/bin/env bash
# Fresh Debian 12 quick start:
#   ./dev.sh run [args]   install what is missing, build a release binary and run quorvalith
#                         with the arguments (default: scan the current folder and this computer)
#   ./dev.sh test   install what is missing, build with ASan+UBSan and run every test
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config make git
  libexpected-dev libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libzip-dev
  libcurl4-openssl-dev libsimdjson-dev libgtest-dev libgmock-dev libnotify-dev libcpp-httplib-dev libboost-dev
  nftables unzip)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
}

jobs=$(nproc 2>/dev/null || echo 4)

case "${1:-run}" in
  run)
    install_missing
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
    cmake --build build/release -j "$jobs"
    shift || true
    if [ -x build/release/src/cmd/quorvalith/quorvalith ]; then
      [ "$#" -gt 0 ] || set -- scan
      exec build/release/src/cmd/quorvalith/quorvalith "$@"
    fi
    echo "built the libraries; the quorvalith command is not part of this build yet"
    ;;
  test)
    install_missing
    werror=OFF
    [ "${CI:-}" = "true" ] && werror=ON
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON \
      -DQV_WERROR="$werror" -DQV_TESTS=ON >/dev/null
    cmake --build build/asan -j "$jobs"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 300
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
