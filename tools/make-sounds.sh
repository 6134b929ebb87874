#!/usr/bin/env bash
# Makes the nine short feedback sounds of the user interface (app/sounds/*.wav) with sox: square-wave blips in
# the manner of old consoles, 22050 Hz mono 16-bit, each well under half a second. Run it again after changing a
# sound here; the WAV files are committed, so a build needs no sox.
set -euo pipefail
OUT=$(cd "$(dirname "$0")/.." && pwd)/app/sounds
mkdir -p "$OUT"
make() {
  local name=$1; shift
  sox -q -n -r 22050 -c 1 -b 16 "$OUT/$name.wav" "$@"
}
make click   synth 0.04 square 880 fade 0 0.04 0.03 vol 0.25
make toggle  synth 0.05 square 660 : synth 0.05 square 990 fade 0 0 0.02 vol 0.25
make select  synth 0.06 square 740 fade 0 0.06 0.04 vol 0.25
make open    synth 0.07 square 523 : synth 0.07 square 784 fade 0 0 0.03 vol 0.25
make copy    synth 0.05 square 1047 : synth 0.08 square 1319 fade 0 0 0.05 vol 0.25
make online  synth 0.08 square 523 : synth 0.08 square 659 : synth 0.16 square 784 fade 0 0 0.08 vol 0.25
make error   synth 0.12 square 220 : synth 0.2 square 165 fade 0 0 0.1 vol 0.25
make create  synth 0.06 square 784 : synth 0.06 square 988 : synth 0.12 square 1175 fade 0 0 0.06 vol 0.25
make offline synth 0.08 square 659 : synth 0.08 square 523 : synth 0.16 square 392 fade 0 0 0.08 vol 0.25
echo "made $(ls "$OUT"/*.wav | wc -l) sounds in $OUT"
