#!/usr/bin/env bash
# The console against a local test hub, chat server and quick-connect backend.
#   scripts/demo.sh               on the present display, with a session URL: the chat with a client,
#                                 whose computer (a sharing node on an Xvfb of its own, two monitors
#                                 of painted blocks) shows in the console's remote area
#   scripts/demo.sh --quick       without a URL: the quick-connect page, then the client joins
#   scripts/demo.sh --xvfb DIR    under Xvfb and openbox, a tour of the pages, screenshots into DIR
#   scripts/demo.sh ... --keep    keeps the run's folder (settings, logs, the servers' journals)
# Checks for a display first, then installs what is missing and builds (incrementally: a build
# that is up to date takes seconds), as scripts/test.sh does. Everything of a run lives in one
# temporary folder, removed at the end unless --keep. The demo runs in a network namespace of its
# own with only loopback up (scripts/private-net.sh), so nothing it starts sends a packet beyond
# this machine. The exit status is not 0 when the console or the client's sharing node ended by a
# signal, with a status other than 0, or with a crash or sanitizer report (named at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

xvfb=
for argument in "$@"; do
  case "$argument" in
    --xvfb|--xvfb=*) xvfb=1 ;;
    -h|--help) exec /usr/bin/python3 scripts/demo.py --help ;;
  esac
done
if [ -z "$xvfb" ] && [ -z "${DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY is not set). Without a desktop, run" >&2
  echo "      scripts/demo.sh --xvfb DIR" >&2
  echo "      which runs the console under Xvfb and leaves screenshots in DIR." >&2
  exit 2
fi

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
fi
cmake --build "$build" -j "$jobs" --target kestrune-operator ks-test-hub sharing_node screen_painter

exec bash scripts/private-net.sh /usr/bin/python3 scripts/demo.py --build "$build" "$@"
