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

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--quick] [--xvfb DIR] [--keep]
  (none)       on the present display, with a session URL: the chat with a client whose
               computer shows in the console's remote area
  --quick      without a URL: the quick-connect page, then the client joins
  --xvfb DIR   under Xvfb and openbox, a tour of the pages, screenshots into DIR
  --keep       keeps the run's folder (settings, logs, the servers' journals)
  -h, --help   this text
Installs what is missing and builds first (BUILD_DIR, default build; JOBS, default all cores).
EOF
}

# The arguments are checked before anything is installed or built: a mistake shows at once, not
# after the first run's packages and build.
refuse() {
  echo "demo: $1" >&2
  usage >&2
  exit 2
}
xvfb=
arguments=("$@")
i=0
while [ "$i" -lt "${#arguments[@]}" ]; do
  argument=${arguments[$i]}
  case "$argument" in
    -h|--help) usage; exit 0 ;;
    --quick|--keep) ;;
    --xvfb)
      i=$((i + 1))
      folder=${arguments[$i]:-}
      if [ -z "$folder" ] || [ "${folder#-}" != "$folder" ]; then
        refuse "--xvfb needs the folder for its screenshots"
      fi
      xvfb=1 ;;
    --xvfb=*)
      [ -n "${argument#--xvfb=}" ] || refuse "--xvfb needs the folder for its screenshots"
      xvfb=1 ;;
    *) refuse "unknown argument: $argument" ;;
  esac
  i=$((i + 1))
done
if [ -z "$xvfb" ] && [ -z "${DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY is not set). Without a desktop, run" >&2
  echo "      scripts/demo.sh --xvfb DIR" >&2
  echo "      which runs the console under Xvfb and leaves screenshots in DIR." >&2
  exit 2
fi
. scripts/job-count.sh
jobs=${JOBS:-$(nproc)}
job_count demo JOBS "$jobs"

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
fi
cmake --build "$build" -j "$jobs" --target kestrune-operator ks-test-hub sharing_node screen_painter

exec bash scripts/private-net.sh /usr/bin/python3 scripts/demo.py --build "$build" "$@"
