#!/usr/bin/env bash
# The console against a local test hub, chat server and quick-connect backend.
#   scripts/demo.sh               on the present display, with a session URL: the chat with a client,
#                                 whose computer (a sharing node on an Xvfb of its own, two monitors
#                                 of painted blocks) shows in the console's remote area
#   scripts/demo.sh --quick       without a URL: the quick-connect page, then the client joins
#   scripts/demo.sh --xvfb DIR    under Xvfb and openbox, a tour of the pages, screenshots into DIR
# Installs and builds what is missing first (as scripts/test.sh does). Everything of a run lives in
# one temporary folder, removed at the end. The demo runs in a network namespace of its own with
# only loopback up (scripts/private-net.sh), so nothing it starts sends a packet beyond this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
programs="gui/kestrune-operator tests/support/ks-test-hub tests/e2e/sharing_node tests/e2e/screen_painter"
for program in $programs; do
  if [ ! -x "$build/$program" ]; then
    cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
    cmake --build "$build" -j "$jobs" --target kestrune-operator ks-test-hub sharing_node screen_painter
    break
  fi
done

exec bash scripts/private-net.sh /usr/bin/python3 scripts/demo.py --build "$build" "$@"
