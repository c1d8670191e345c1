#!/bin/bash
# Runs one group of window tests in an X display and a session bus of their own:
#   run.sh <group> <quorvalith-desktop> <output folder> [quorvalith]
# The display has no window manager; the bus starts no services of its own (no accessibility
# bus, no portals), so only what a test starts is on it. Logs and screenshots stay in the
# output folder; whatever is left of the run when it ends is stopped by its process id.
set -uo pipefail
if [ "$(ps -o sid= -p $$ | tr -d ' ')" != "$$" ]; then
  # A session of our own, so the leftovers are easy to find.
  exec setsid --wait "$0" "$@"
fi
group=$1 app=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
export QV_DESKTOP_APP=$app QV_TEST_OUT=$out QV_PROGRAM=${4:-} NO_AT_BRIDGE=1
timeout -k 10 600 xvfb-run -a -e "$out/xvfb-$group.log" -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session --config-file="$here/session.conf" -- \
  /usr/bin/python3 "$here/window_test.py" "$group" >"$out/$group.txt" 2>&1
rc=$?
cat "$out/$group.txt"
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
