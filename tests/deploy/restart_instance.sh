#!/bin/sh
# The balancer test's restart of a forwarder instance, what "systemctl restart" does in the
# recipe: "restart_instance.sh DIR BINARY <RULES". The rules go to DIR/portForward.conf, the
# running forwarder (DIR/pid) is ended and waited for, a new one starts in DIR and its process
# id goes to DIR/pid. When PF_TEST_BEFORE_RESTART is set, that command runs first, its output
# appended to DIR/before-restart.
set -eu
dir=$1
binary=$2
cat >"$dir/portForward.conf.new"
mv "$dir/portForward.conf.new" "$dir/portForward.conf"
if [ -n "${PF_TEST_BEFORE_RESTART:-}" ]; then
  sh -c "$PF_TEST_BEFORE_RESTART" >>"$dir/before-restart"
fi
if [ -s "$dir/pid" ]; then
  old=$(cat "$dir/pid")
  kill "$old" 2>/dev/null || true
  # gone, or a zombie that nobody reaps yet: either way its sockets are closed
  i=0
  while [ -e "/proc/$old" ] && [ "$(cut -d' ' -f3 "/proc/$old/stat" 2>/dev/null)" != Z ]; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
      kill -9 "$old" 2>/dev/null || true
    fi
    if [ $i -gt 200 ]; then
      echo "restart_instance.sh: $old does not end" >&2
      exit 1
    fi
    sleep 0.05
  done
fi
cd "$dir"
"$binary" </dev/null >>"$dir/stdout" 2>&1 &
echo $! >"$dir/pid"
