#!/usr/bin/env bash
# Builds the update manifest's libFuzzer target with g++ and clang's libFuzzer
# runtime (outside the main build), seeds it with a signed feed and a release
# record, and runs it for a bounded time. Usage: run-fuzzer.sh CXX FUZZER_RT SRC OUT
set -euo pipefail
cxx=$1 runtime=$2 src=$3 out=$4
here="$src/tests/updates/fuzz"
mkdir -p "$out"
tag=$(sed -n 's/^set(VIRODADA_UPDATE_DOMAIN_TAG "\(.*\)"$/\1/p' "$src/cmake/update-settings.cmake")
# Line tables are all a finding's stack needs, at half the compile.
flags=(-std=gnu++23 -O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I"$src"
       -DVD_UPDATE_DOMAIN_TAG="\"$tag\"")
"$cxx" -std=gnu++23 -O1 -c "$here/gcc_coverage.cpp" -o "$out/gcc_coverage.o"
objects=("$out/gcc_coverage.o")
for source in "$here/manifest_fuzz.cpp" "$src/libs/virodada-update-manifest/manifest.cpp" \
              "$src/libs/virodada-update-manifest/url.cpp" "$src/base/json.cpp" "$src/base/error.cpp"; do
  object="$out/$(basename "$source" .cpp).o"
  "$cxx" "${flags[@]}" -fsanitize-coverage=trace-pc,trace-cmp -c "$source" -o "$object"
  objects+=("$object")
done
"$cxx" -fsanitize=address,undefined -Wl,--allow-multiple-definition "${objects[@]}" "$runtime" \
  -lsodium -lcurl -lfmt -lpthread -ldl -o "$out/manifest_fuzz"

corpus="$out/manifest_fuzz.corpus"
mkdir -p "$corpus"
/usr/bin/python3 - "$corpus" "$tag" <<'PY'
import base64, json, os, sys
import nacl.signing
corpus, tag = sys.argv[1], sys.argv[2].encode()
record = json.dumps({
    "schema": 1, "product": "virodada", "version": "1.4.0", "build": 57, "channel": "stable",
    "os": "linux", "arch": "x86_64", "minimum_os": "11.0",
    "artifact_url": "https://updates.test/r/virodada-1.4.0-b57-linux.tar.gz", "artifact_size": 5,
    "artifact_sha256": "0" * 64, "notes_url": "https://updates.test/r/1.4.0"}).encode()
key = nacl.signing.SigningKey(bytes([7] * 32))
sig = key.sign(tag + b"\0fuzz-1\0" + record).signature
feed = json.dumps({"key_id": "fuzz-1", "payload": base64.b64encode(record).decode(),
                   "signature": base64.b64encode(sig).decode()}).encode()
seeds = {"feed": b"\0" + feed, "record": b"\1" + record,
         "url": b"\2https://updates.test/r/virodada-1.4.0-b57-linux.tar.gz", "os": b"\x0315.2.1"}
for name, data in seeds.items():
    with open(os.path.join(corpus, "seed-" + name), "wb") as f:
        f.write(data)
PY
echo "fuzzing manifest_fuzz"
"$out/manifest_fuzz" -runs=200000 -max_total_time=15 -max_len=8192 -rss_limit_mb=1024 "$corpus" 2>&1 | tail -3
