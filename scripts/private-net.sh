#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own, where only loopback is up, so
# nothing the command starts can send a packet beyond this machine (a name lookup then fails at
# once instead of querying a DNS server). The command keeps the caller's user, root included.
#   scripts/private-net.sh ctest -j8
# Where no namespace can be made (no unshare, no right to use it) the command runs as it is,
# after a loud warning.
set -euo pipefail

if [ "${KS_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"   # already inside one
fi

if unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c 'ip link set lo up && KS_PRIVATE_NET=1 exec "$@"' private-net "$@"
fi

{
  echo "######################################################################"
  echo "# WARNING: cannot make a private network namespace (unshare -n failed)."
  echo "# Running without one: a test that reaches for the network can send"
  echo "# packets beyond this machine, and a failing name lookup may be slow."
  echo "######################################################################"
} >&2
exec "$@"
