#!/usr/bin/env bash
# Fresh Debian 12 quick start:
#   ./dev.sh run [args]   install what is missing, build a release binary and run quorvalith
#                         with the arguments (default: scan the current folder and this computer)
#   ./dev.sh test   install what is missing, build with ASan+UBSan, build the fuzz targets with
#                   clang and replay their seeds, and run every test
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config make git
  libexpected-dev libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libzip-dev
  libcurl4-openssl-dev libsimdjson-dev libgtest-dev libgmock-dev libnotify-dev libcpp-httplib-dev libboost-dev
  libsecret-1-dev gnome-keyring dbus-daemon libglib2.0-dev
  nftables unzip chromium clang libclang-rt-14-dev tmux libutf8proc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth imagemagick x11-utils xdotool python3-dbusmock)

apt_install() {
  echo "installing: $*"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "$@" </dev/null
}

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
  ensure_node
}

# The front end builds with Node.js 18.18 or newer and npm: the node on PATH when it is new
# enough, else Debian's nodejs and npm, never installed over a newer Node.
node_version() { node -p process.versions.node 2>/dev/null || true; }
node_ok() { [ -n "$1" ] && dpkg --compare-versions "$1" ge 18.18; }
ensure_node() {
  local v pkg
  v=$(node_version)
  pkg=$(dpkg-query -W -f='${Status} ${Version}' nodejs 2>/dev/null | sed -n 's/^install ok installed //p')
  if node_ok "$v" && command -v npm >/dev/null 2>&1; then return 0; fi
  if node_ok "$v" && [[ "$pkg" != *dfsg* ]]; then
    echo "node $v is on PATH but npm is not: install the npm that belongs to that node" >&2
    exit 1
  fi
  if [ -n "$pkg" ] && [[ "$pkg" != *dfsg* ]] && dpkg --compare-versions "$pkg" ge 19; then
    echo "node on PATH is ${v:-missing} (18.18 or newer needed), and the installed nodejs $pkg is" \
      "newer than Debian's: put its node and npm first on PATH" >&2
    exit 1
  fi
  apt_install nodejs npm
  v=$(node_version)
  if ! node_ok "$v" || ! command -v npm >/dev/null 2>&1; then
    echo "still missing: node 18.18 or newer (found ${v:-none}) and npm" \
      "($(command -v npm || echo none)); check PATH" >&2
    exit 1
  fi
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
    # The libFuzzer build (clang) with each target run once over its seeds, so it cannot rot.
    QV_FUZZ_JOBS="$jobs" fuzz/run.sh --replay
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 300
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
