# Starts and stops the services tests need. Each executable file in
# scripts/services/ is one service: "NAME start DIR" starts it, keeping its
# state in DIR, and prints "KEY=VALUE" lines that are exported for the tests;
# "NAME stop DIR" stops what it started.

services_dir=""
services_started=()

services_start() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ -n "${VIRODADA_SERVICES_ROOT:-}" ]; then
    mkdir -p "$VIRODADA_SERVICES_ROOT"
    services_dir=$(mktemp -d "$VIRODADA_SERVICES_ROOT/services.XXXXXX")
  else
    services_dir=$(mktemp -d /tmp/virodada-services.XXXXXX)
  fi
  local svc name line
  for svc in "$root"/scripts/services/*; do
    [ -x "$svc" ] || continue
    name=$(basename "$svc")
    mkdir -p "$services_dir/$name"
    if ! out=$("$svc" start "$services_dir/$name"); then
      echo "services: $name failed to start" >&2
      return 1
    fi
    services_started+=("$svc")
    while IFS= read -r line; do
      [ -n "$line" ] && export "${line?}"
    done <<<"$out"
  done
}

services_stop() {
  local svc i
  for ((i = ${#services_started[@]} - 1; i >= 0; i--)); do
    svc=${services_started[$i]}
    "$svc" stop "$services_dir/$(basename "$svc")" || true
  done
  services_started=()
  [ -n "$services_dir" ] && rm -rf "$services_dir"
}

# services_sweep ROOT: stops the services of every folder below ROOT, the
# ones a test that was killed (a CTest timeout) could not stop itself.
services_sweep() {
  local root=$1 dir svc
  [ -d "$root" ] || return 0
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  for dir in "$root"/services.*; do
    [ -d "$dir" ] || continue
    for svc in "$here"/scripts/services/*; do
      [ -x "$svc" ] && [ -d "$dir/$(basename "$svc")" ] && "$svc" stop "$dir/$(basename "$svc")" || true
    done
    rm -rf "$dir"
  done
}
