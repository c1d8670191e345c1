#!/bin/bash
# Runs a Python script of the window tests (a group of window_test.py, or the app's
# benchmark) in an X display and a session bus of their own:
#   run.sh <quorvalith-desktop> <quorvalith> <output folder> <script.py> [arguments]
# The display has no window manager; the bus starts no services of its own (no accessibility
# bus, no portals), so only what a test starts is on it. Logs and screenshots stay in the
# output folder; whatever is left of the run when it ends is stopped by its process id.
set -uo pipefail
if [ "$(ps -o sid= -p $$ | tr -d ' ')" != "$$" ]; then
  # A session of our own, so the leftovers are easy to find.
  exec setsid --wait "$0" "$@"
fi
app=$1 program=$2 out=$3 script=$4
shift 4
name=$(basename "$script" .py)${1:+-$1}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
export QV_DESKTOP_APP=$app QV_PROGRAM=$program QV_TEST_OUT=$out NO_AT_BRIDGE=1
timeout -k 10 600 xvfb-run -a -e "$out/xvfb-$name.log" -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session --config-file="$here/session.conf" -- \
  /usr/bin/python3 "$script" "$@" >"$out/$name.txt" 2>&1
rc=$?
cat "$out/$name.txt"
# The session's other processes still alive (this shell and its subshell aside).
leftovers() {
  local pid pids
  pids=$(ps -o pid= -s $$)
  for pid in $pids; do
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || ! kill -0 "$pid" 2>/dev/null || echo "$pid"
  done
}
# What xvfb-run and dbus-run-session stop on their way out gets a moment to go.
for _ in $(seq 20); do [ -z "$(leftovers)" ] && break; sleep 0.1; done
for pid in $(leftovers); do
  echo "stopping leftover $(ps -o pid=,comm= -p "$pid")"
  kill "$pid" 2>/dev/null
done
exit $rc
