#!/bin/sh
# The balancer test's stand-in for ssh: "on_host.sh HOST 'command'" runs the command with sh on
# HOST, a network namespace of the test's own, with the host's files in $PF_TEST_ROOT/HOST
# (PF_TEST_HOST_DIR) and its balancer settings there (PF_LB_CONF).
set -eu
dir=$PF_TEST_ROOT/$1
exec ip netns exec "$PF_TEST_NS_PREFIX$1" env PF_TEST_HOST_DIR="$dir" \
  PF_LB_CONF="$dir/portforward-lb.conf" sh -c "$2"
