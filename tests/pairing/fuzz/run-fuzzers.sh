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
# One readable document gives the store's fuzzer a start past the syntax.
mkdir -p "$out/store_json_fuzz.corpus"
key=$(printf '1,%.0s' $(seq 31))1
printf '{"secret":[%s],"public":[%s],"discovery_id":"ab","peers":[{"key":[%s],"name":"n","address":"1.2.3.4:5","discovery_id":"d","may_record":true}],"sharing":true}' \
  "$key" "$key" "$key" > "$out/store_json_fuzz.corpus/seed"
for name in "${!sources[@]}"; do
  corpus="$out/$name.corpus"
  mkdir -p "$corpus"
  echo "fuzzing $name"
  "$out/$name" -runs=200000 -max_total_time=8 -max_len=4096 -rss_limit_mb=1024 "$corpus" 2>&1 | tail -3
done
