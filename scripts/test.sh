#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (in a private network
# namespace, see scripts/private-net.sh).
#   scripts/test.sh                 a normal build in build/
#   SANITIZE=thread scripts/test.sh a sanitizer build in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize=${SANITIZE:-}
build=${BUILD_DIR:-build${sanitize:+-$sanitize}}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DSANITIZE="$sanitize" ${CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
# The tests run in a network namespace of their own with only loopback: nothing they do can
# reach another machine, and a name lookup fails there at once.
scripts=$(pwd)/scripts
cd "$build"
# Each test's time limit is set with it, grown by a sanitizer build's slowdown (tests/CMakeLists.txt).
bash "$scripts/private-net.sh" ctest --output-on-failure -j "$jobs" --timeout 300 ${CTEST_ARGS:-}
