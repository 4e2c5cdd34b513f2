# Stopping a daemon that a service script started in the background. Its
# parent, the start script, has exited, so once the daemon ends it waits as
# a zombie until init reaps it, which on some machines takes seconds; a
# zombie has stopped and counts as gone.

# pid_running PID: whether PID names a process that has not ended.
pid_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The state follows the command name, which is in parentheses and may
  # hold spaces.
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# pid_stop PID: SIGTERM, then SIGKILL if it is still running after 5 s.
# Looked at every 10 ms: the servers end within tens of them, and every
# desktop case waits for its own two.
pid_stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 500); do
    pid_running "$pid" || return 0
    sleep 0.01
  done
  kill -9 "$pid" 2>/dev/null || true
}
