#!/usr/bin/env bash
# Remakes the chat cue sounds in MorvaneApp/resources/sounds/ with sox: short, soft tones,
# mono 16-bit at 22.05 kHz. "Funk" says a chat is done, "Pop" that one waits on the user, and
# "Submarine" is the alarm that repeats while chats wait (its length sets the alarm's period).
# -R and -D keep the output the same on every run (no random dither).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/MorvaneApp/resources/sounds"
mkdir -p "$out"
format=(-r 22050 -c 1 -b 16)

# Two plucked notes a fifth apart, the second a little later: a settled "done".
sox -R -D -n "${format[@]}" "$out/Funk.wav" \
  synth 0.5 pluck A3 pluck E4 delay 0 0.09 remix - lowpass 2500 fade q 0.005 0.5 0.3 norm -6

# A quick upward blip.
sox -R -D -n "${format[@]}" "$out/Pop.wav" \
  synth 0.08 sine 300/1300 fade q 0.003 0.08 0.05 norm -8

# A sonar-like ping with a soft echo.
sox -R -D -n "${format[@]}" "$out/Submarine.wav" \
  synth 1.2 sine 660 sine 990 remix 1v0.8,2v0.2 fade q 0.005 1.2 1.1 echo 0.8 0.7 160 0.25 norm -6
