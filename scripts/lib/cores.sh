# How many cores this process may use, as the program itself counts them
# (base/sys): the CPUs of its affinity mask (nproc counts those) and its
# cgroup's CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us,
# the tightest along the path to the root), rounded up to whole cores; the
# smaller of the two, at least 1. A CI machine given 2 cores of a larger one
# is sized as 2, whichever of the two ways it was given them.
#
# VIRODADA_CGROUP_ROOT moves the cgroup mount (/sys/fs/cgroup) and
# VIRODADA_PROC_CGROUP the membership file (/proc/self/cgroup), for tests.

# cores_quota_of TEXT: whole cores of a quota "QUOTA PERIOD" (cpu.max's
# form; "max" or a negative quota is none); prints nothing for none.
cores_quota_of() {
  local quota period
  read -r quota period <<<"$1"
  case "$quota" in '' | max | -*) return 0 ;; esac
  [[ "$quota" =~ ^[0-9]+$ && "${period:-}" =~ ^[0-9]+$ ]] || return 0
  [ "$period" -gt 0 ] && [ "$quota" -gt 0 ] || return 0
  echo $(( (quota + period - 1) / period ))
}

# cores_quota: the tightest quota of this process's cgroups, in whole cores;
# nothing when none is set.
cores_quota() {
  local mount=${VIRODADA_CGROUP_ROOT:-/sys/fs/cgroup} membership=${VIRODADA_PROC_CGROUP:-/proc/self/cgroup}
  local best="" line id controllers path dir text n
  [ -r "$membership" ] || return 0
  while IFS= read -r line; do
    id=${line%%:*}
    controllers=${line#*:}
    controllers=${controllers%%:*}
    path=${line#*:*:}
    if [ "$id" = 0 ] && [ -z "$controllers" ]; then
      # v2: cpu.max in the process's group and each group above it. On a
      # machine that mounts both, v2 sits below "unified".
      local base=$mount
      [ -f "$mount/cgroup.controllers" ] || base=$mount/unified
      dir=$base${path%/}
      while :; do
        if [ -r "$dir/cpu.max" ]; then
          n=$(cores_quota_of "$(<"$dir/cpu.max")")
          if [ -n "$n" ] && { [ -z "$best" ] || [ "$n" -lt "$best" ]; }; then best=$n; fi
        fi
        [ "$dir" = "$base" ] || [ "${#dir}" -le "${#base}" ] && break
        dir=${dir%/*}
      done
    elif [[ ",$controllers," == *,cpu,* ]]; then
      # v1: the cpu controller's own hierarchy, mounted as "cpu" or "cpu,cpuacct".
      local root=""
      for root in "$mount/cpu" "$mount/cpu,cpuacct" "$mount/cpuacct,cpu"; do
        [ -r "$root/cpu.cfs_quota_us" ] && break
        root=""
      done
      [ -n "$root" ] || continue
      dir=$root${path%/}
      while :; do
        if [ -r "$dir/cpu.cfs_quota_us" ] && [ -r "$dir/cpu.cfs_period_us" ]; then
          n=$(cores_quota_of "$(<"$dir/cpu.cfs_quota_us") $(<"$dir/cpu.cfs_period_us")")
          if [ -n "$n" ] && { [ -z "$best" ] || [ "$n" -lt "$best" ]; }; then best=$n; fi
        fi
        [ "$dir" = "$root" ] || [ "${#dir}" -le "${#root}" ] && break
        dir=${dir%/*}
      done
    fi
  done <"$membership"
  [ -n "$best" ] && echo "$best"
  return 0
}

# cores: the cores this process may use (above).
cores() {
  local n quota
  n=$(nproc)
  quota=$(cores_quota)
  if [ -n "$quota" ] && [ "$quota" -lt "$n" ]; then n=$quota; fi
  [ "$n" -ge 1 ] || n=1
  echo "$n"
}
