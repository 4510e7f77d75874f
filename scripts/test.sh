#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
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
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 ${CTEST_ARGS:-}
