#!/usr/bin/env bash
# Builds the pairing libFuzzer targets with clang (outside the g++ build)
# and runs each for a bounded number of inputs. Usage: run-fuzzers.sh CLANGXX SRC OUT
set -euo pipefail
cxx=$1 src=$2 out=$3
here="$src/tests/pairing/fuzz"
lib="$src/libs/virodada-pairing"
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$src")
declare -A sources=(
  [packet_fuzz]="$lib/packet.cpp"
  [store_json_fuzz]="$lib/document.cpp $lib/crypto/secret.cpp"
)
for name in "${!sources[@]}"; do
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" "$here/$name.cpp" ${sources[$name]} -lsodium -o "$out/$name"
done
for name in "${!sources[@]}"; do
  corpus="$out/$name.corpus"
  mkdir -p "$corpus"
  echo "fuzzing $name"
  "$out/$name" -runs=200000 -max_total_time=8 -max_len=4096 -rss_limit_mb=1024 "$corpus" 2>&1 | tail -3
done
