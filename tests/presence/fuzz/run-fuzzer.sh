#!/usr/bin/env bash
# Builds the presence reader's libFuzzer target with clang (outside the g++
# build) and runs it for a bounded number of inputs.
# Usage: run-fuzzer.sh CLANGXX SRC OUT
set -euo pipefail
cxx=$1 src=$2 out=$3
mkdir -p "$out" "$out/corpus"
"$cxx" -std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src" -I"$src/src" \
  "$src/tests/presence/fuzz/control_reader_fuzz.cpp" "$src/src/presence/wire.cpp" -o "$out/control_reader_fuzz"
# Seeds: one of each host event, a payload and an over-long image.
printf '{"event":"hello","protocol":"p","host":"h","display_label":"d"}\n{"event":"presence","bubble":{"x":0.1,"y":0.2,"side":0.3},"paused":false}\n{"event":"bubble","bytes":3}\nabc{"event":"bye"}\n' \
  > "$out/corpus/seed-events"
printf '{"event":"bubble","bytes":2097153}\n{"event":"bye"}\n' > "$out/corpus/seed-oversized"
echo "fuzzing control_reader_fuzz"
"$out/control_reader_fuzz" -runs=200000 -max_total_time=10 -max_len=20000 -rss_limit_mb=1024 "$out/corpus" 2>&1 | tail -3
