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
  # The services need nothing of each other, so they start side by side: a
  # desktop case (its own X and sound servers) waits for the slower of the
  # two, not for both one after the other.
  local svc name line failed=0
  local -a svcs=() pids=()
  for svc in "$root"/scripts/services/*; do
    [ -x "$svc" ] || continue
    name=$(basename "$svc")
    mkdir -p "$services_dir/$name"
    "$svc" start "$services_dir/$name" >"$services_dir/$name.out" &
    svcs+=("$svc")
    pids+=($!)
  done
  local i
  for i in "${!svcs[@]}"; do
    svc=${svcs[$i]}
    name=$(basename "$svc")
    if ! wait "${pids[$i]}"; then
      echo "services: $name failed to start" >&2
      failed=1
      continue
    fi
    services_started+=("$svc")
    while IFS= read -r line; do
      [ -n "$line" ] && export "${line?}"
    done <"$services_dir/$name.out"
  done
  return "$failed"
}

services_stop() {
  local svc
  local -a pids=()
  # Side by side, as they started.
  for svc in "${services_started[@]}"; do
    "$svc" stop "$services_dir/$(basename "$svc")" &
    pids+=($!)
  done
  [ "${#pids[@]}" -eq 0 ] || wait "${pids[@]}" || true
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
