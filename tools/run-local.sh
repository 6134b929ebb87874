#!/usr/bin/env bash
# ./dev run: the main job on one machine. A relay on this machine, a demo profile, and the Quorvel window (with a
# display) or quorvel-host (without one) hosting it for the internet through that relay. State lives in .local/
# (git-ignored) and is reused across runs.
#
# quorvel-host runs in the foreground with this terminal as its standard input: lines typed here go to the
# server's console (the demo server answers `help`). Ctrl-C reaches quorvel-host, which stops the server
# gracefully (a second Ctrl-C ends it at once); the relay, in a process group of its own so that Ctrl-C does not
# reach it, is stopped once the host has ended.
#
# Environment: QUORVEL_RUN_BIN, the directory with the programs (default: build/bin; the runtime bundle is taken
# from the bundle directory beside it); QUORVEL_RUN_RELAY_PORT, the relay's port on 127.0.0.1 (default: 9990).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${QUORVEL_RUN_BIN:-$ROOT/build/bin}" && pwd)
BUNDLE="$(dirname "$BIN")/bundle/runtime-bundle.zip"
LOCAL="$ROOT/.local"
RELAY_PORT=${QUORVEL_RUN_RELAY_PORT:-9990}
mkdir -p "$LOCAL/relay" "$LOCAL/data"

relay_pid=""
window_pid=""
interrupted=""
cleanup() {
  trap - INT TERM HUP EXIT
  if [ -n "$window_pid" ] && kill -0 "$window_pid" 2>/dev/null; then
    # Ctrl-C reaches the window along with this script, and a second signal would end the server at once instead
    # of letting it save: after an interrupt the window is only waited for.
    [ -z "$interrupted" ] && kill -TERM "$window_pid" 2>/dev/null || true
    wait "$window_pid" 2>/dev/null || true
  fi
  if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
# While quorvel-host runs in the foreground, these run only once it has ended.
trap 'interrupted=1; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# setsid: the relay leaves the terminal's process group, so that Ctrl-C does not end it under the stopping host.
setsid "$BIN/quorvel-relay" --listen "127.0.0.1:$RELAY_PORT" --public-host 127.0.0.1 --public-bind 127.0.0.1 \
  --port-range 20000-20099 --state-dir "$LOCAL/relay" </dev/null >"$LOCAL/relay.out" 2>"$LOCAL/relay.log" &
relay_pid=$!
for _ in $(seq 100); do
  grep -q '^listening:' "$LOCAL/relay.out" 2>/dev/null && break
  if ! kill -0 "$relay_pid" 2>/dev/null; then
    echo "dev run: the relay did not start:" >&2
    cat "$LOCAL/relay.log" >&2
    exit 1
  fi
  sleep 0.1
done
pin=$(cat "$LOCAL/relay/relay.pin")
echo "relay: 127.0.0.1:$RELAY_PORT (log: .local/relay.log), pin $pin"

host=("$BIN/quorvel-host" --data-dir "$LOCAL/data")
profile=$("${host[@]}" profile list --json | sed -n 's/.*"id": *"\([0-9a-f]*\)".*/\1/p' | head -n 1)
if [ -z "$profile" ]; then
  profile=$("${host[@]}" profile add --name "Demo lobby")
  echo "created the demo profile $profile"
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # A display: the window, with the same data and the relay above. Closing it stops the server gracefully.
  echo "opening the Quorvel window; start a profile there (closing the window ends all)"
  QUORVEL_RELAY="127.0.0.1:$RELAY_PORT#$pin" "$BIN/quorvel" --data-dir "$LOCAL/data" --bundle "$BUNDLE" &
  window_pid=$!
  wait "$window_pid"
  exit 0
fi
echo "hosting profile $profile; once a line says \"join at 127.0.0.1:PORT\", join with: nc 127.0.0.1 PORT"
echo "lines typed here go to the server's console (try: help); Ctrl-C ends all"
# In the foreground, with this terminal as standard input; its exit status becomes this script's.
status=0
"${host[@]}" host "$profile" --bundle "$BUNDLE" --relay "127.0.0.1:$RELAY_PORT#$pin" || status=$?
exit "$status"
