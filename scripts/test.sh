#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (in a private network
# namespace, see scripts/private-net.sh).
#   scripts/test.sh                 a normal build in build/
#   SANITIZE=thread scripts/test.sh a sanitizer build in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/test.sh
Installs what is missing, configures, builds and runs every test in a private network namespace.
  SANITIZE=address|thread|undefined   a sanitizer build in build-<sanitizer>/
  BUILD_DIR=DIR                       the build folder (default build, or build-<sanitizer>)
  JOBS=N                              parallel build jobs (default: all cores)
  TEST_JOBS=N                         tests run at once (default: twice JOBS)
  CMAKE_ARGS, CTEST_ARGS              further arguments of cmake and ctest
EOF
}

# Checked before anything is installed or built.
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
if [ "$#" -gt 0 ]; then
  echo "test: no arguments are taken (got: $*); the settings are environment variables" >&2
  usage >&2
  exit 2
fi
sanitize=${SANITIZE:-}
case "$sanitize" in
  ""|address|thread|undefined) ;;
  *) echo "test: SANITIZE must be address, thread, undefined or empty (got '$sanitize')" >&2; exit 2 ;;
esac
. scripts/job-count.sh
jobs=${JOBS:-$(nproc)}
job_count test JOBS "$jobs"
# Most tests spend their time waiting on peers, timers and deadlines, not computing: twice as
# many tests as build jobs keep the cores busy (on two cores the tests take half the time).
test_jobs=${TEST_JOBS:-$((2 * jobs > 4096 ? 4096 : 2 * jobs))}
job_count test TEST_JOBS "$test_jobs"

bash scripts/install-deps.sh

build=${BUILD_DIR:-build${sanitize:+-$sanitize}}

cmake -S . -B "$build" -G Ninja -DSANITIZE="$sanitize" ${CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
# The tests run in a network namespace of their own with only loopback: nothing they do can
# reach another machine, and a name lookup fails there at once.
scripts=$(pwd)/scripts
cd "$build"
# Each test's time limit is set with it, grown by a sanitizer build's slowdown (tests/CMakeLists.txt).
bash "$scripts/private-net.sh" ctest --output-on-failure -j "$test_jobs" --timeout 300 ${CTEST_ARGS:-}
