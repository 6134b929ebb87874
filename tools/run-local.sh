#!/usr/bin/env bash
# ./dev run: the main job on one machine. A relay on this machine, a demo profile, and the Quorvel window (with a
# display) or quorvel-host (without one) hosting it for the internet through that relay. State lives in .local/
# (git-ignored) and is reused across runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/build/bin"
LOCAL="$ROOT/.local"
RELAY_PORT=${QUORVEL_RUN_RELAY_PORT:-9990}
mkdir -p "$LOCAL/relay" "$LOCAL/data"

relay_pid=""
host_pid=""
interrupted=""
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    # Ctrl-C reaches the host along with this script, and a second signal would end the server at once instead
    # of letting it save: after an interrupt the host is only waited for.
    [ -z "$interrupted" ] && kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'interrupted=1; exit 130' INT
trap 'exit 143' TERM

"$BIN/quorvel-relay" --listen "127.0.0.1:$RELAY_PORT" --public-host 127.0.0.1 --public-bind 127.0.0.1 \
  --port-range 20000-20099 --state-dir "$LOCAL/relay" >"$LOCAL/relay.out" 2>"$LOCAL/relay.log" &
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
  QUORVEL_RELAY="127.0.0.1:$RELAY_PORT#$pin" "$BIN/quorvel" --data-dir "$LOCAL/data" \
    --bundle "$ROOT/build/bundle/runtime-bundle.zip" &
  host_pid=$!
  wait "$host_pid"
  exit 0
fi
echo "hosting profile $profile; when the tunnel is online, join with: nc 127.0.0.1 <public port> (Ctrl-C ends all)"
"${host[@]}" host "$profile" --bundle "$ROOT/build/bundle/runtime-bundle.zip" \
  --relay "127.0.0.1:$RELAY_PORT#$pin" &
host_pid=$!
wait "$host_pid"
