#!/usr/bin/env bash
# Shows the console viewing a remote node: a sharing node of our own on an Xvfb of its own (two
# monitors of painted blocks) and a console node whose monitor windows open on $DISPLAY, joined
# by the test hub over a direct TLS channel, all in a private network namespace. Type console
# commands ("scale 0", "options 30 100 100", "close ID"...) on standard input; Ctrl-D ends.
#
#   scripts/demo-remote.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
if [ -z "${DISPLAY:-}" ]; then
  echo "DISPLAY is not set: the console's windows need a display" >&2
  exit 1
fi
cmake --build "$build" --target e2e_demo sharing_node console_node
# X clients reach $DISPLAY through its socket file, which a new network namespace still sees.
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' demo \
  "$build/tests/e2e/e2e_demo" "$build/tests/e2e/sharing_node" "$build/tests/e2e/console_node"
