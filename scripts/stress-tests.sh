#!/usr/bin/env bash
# Runs the test suite as a busy or small machine would, and prints every failure with its count:
#   - RUNS (3) full `ctest -j8` runs in a row while the machine is loaded by a second full build
#     of a copy of the project (`cmake --build -j8` without the compiler cache, started over
#     whenever it ends) and LOAD (8) busy processes;
#   - one full run on two cores, `taskset -c 0,1 ctest -j2`, while TWO_CORE_LOAD (4) busy
#     processes run on the same two cores;
#   - every test program run whole, in its default order and with
#     `--gtest_shuffle --gtest_repeat=3` (ctest runs each test in a process of its own, which
#     hides state one test leaves behind for the next).
# Everything runs inside a private network namespace (scripts/private-net.sh), as in
# scripts/test.sh. Build first; logs go to <build-dir>/stress/.
#   scripts/stress-tests.sh [build-dir]        (default: build)
# STRESS_DRY_RUN=1 prints the steps without running them. STRESS_STEPS chooses among them
# ("loaded two-cores whole", the default), e.g. to run the whole programs from a second copy at
# the same time; STRESS_LOGS puts the logs elsewhere. Exit status 0 only when nothing failed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${KS_STRESS_INNER:-}" != 1 ]; then
  KS_STRESS_INNER=1 exec bash scripts/private-net.sh bash "$0" "$@"
fi

root=$(pwd)
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
load=${LOAD:-8}
two_core_load=${TWO_CORE_LOAD:-4}
dry=${STRESS_DRY_RUN:-}
whole_timeout=${WHOLE_TIMEOUT:-3600}
steps=" ${STRESS_STEPS:-loaded two-cores whole} "
logs=${STRESS_LOGS:-$build/stress}
rm -rf "$logs"
mkdir -p "$logs"
failures="$logs/failures.txt"
: >"$failures"

# Each load process leads a process group of its own (setsid), so that ending it ends the
# compilers a build started too.
load_pids=()
copy=""
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
cleanup() {
  stop_load
  if [ -n "$copy" ]; then
    rm -rf "$copy"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A crash leaves a core file beside the program's working folder (kernel pattern permitting);
# they are listed at the end, for a backtrace with gdb.
ulimit -c unlimited 2>/dev/null || true
started=$(mktemp)

# n busy processes, on the given CPUs when a list is given.
start_busy() {
  local n=$1 cpus=${2:-} i
  for ((i = 0; i < n; i++)); do
    if [ -n "$dry" ]; then
      echo "   busy process ${cpus:+on CPUs $cpus}"
    elif [ -n "$cpus" ]; then
      setsid taskset -c "$cpus" bash -c 'while :; do :; done' &
      load_pids+=("$!")
    else
      setsid bash -c 'while :; do :; done' &
      load_pids+=("$!")
    fi
  done
}

# A full build of a copy of the project, without the compiler cache, over and over.
start_build_load() {
  if [ -n "$dry" ]; then
    echo "   full build of a copy of the project: cmake --build -j8, CCACHE_DISABLE=1, in a loop"
    return
  fi
  if [ -z "$copy" ]; then
    copy=$(mktemp -d)
    if ! git -C "$root" archive HEAD 2>/dev/null | tar -x -C "$copy"; then
      tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -x -C "$copy"
    fi
  fi
  # shellcheck disable=SC2016  # expanded by the inner shell
  setsid bash -c '
    while :; do
      rm -rf "$1/build"
      CCACHE_DISABLE=1 cmake -S "$1" -B "$1/build" -G Ninja >"$1/load-build.log" 2>&1 || sleep 5
      CCACHE_DISABLE=1 cmake --build "$1/build" -j8 >>"$1/load-build.log" 2>&1 || sleep 5
    done' load-build "$copy" &
  load_pids+=("$!")
}

# ctest's summary lists each failed test as "  <n> - <name> (<reason>)".
ctest_run() {
  local label=$1
  shift
  local log="$logs/$label.log"
  echo "== $label: $* ($(date -u +%T), load average $(cut -d' ' -f1-3 /proc/loadavg))"
  if [ -n "$dry" ]; then
    return
  fi
  (cd "$build" && "$@" --output-on-failure --timeout 300 >"$log" 2>&1) || true
  awk -v label="$label" '
    /The following tests FAILED:/ { listing = 1; next }
    listing && match($0, /^[ \t]*[0-9]+ - /) {
      line = substr($0, RLENGTH + 1)
      print line "  [" label "]"
    }' "$log" | tee -a "$failures"
  tail -n 3 "$log" | grep -E "tests passed|Total Test time" || true
}

# A whole program: a failed test shows as "[  FAILED  ] <name> (<n> ms)"; a crash, hang or
# exit without such a line is reported for the program itself.
whole_run() {
  local label=$1 program=$2
  shift 2
  local log="$logs/$label.log" status=0
  echo "== $label ($(date -u +%T))"
  if [ -n "$dry" ]; then
    return
  fi
  (cd "$(dirname "$program")" &&
    KS_TEST_TMP="$(dirname "$program")/tmp" timeout -k 10 "$whole_timeout" "$program" "$@" \
      >"$log" 2>&1) || status=$?
  local found
  found=$(sed -nE 's/^\[  FAILED  \] (.*) \([0-9]+ ms\)$/\1/p' "$log" | sed -E 's/, where GetParam\(\) = .*//')
  if [ -n "$found" ]; then
    echo "$found" | sed "s/\$/  [$label]/" | tee -a "$failures"
  fi
  if [ "$status" -ne 0 ] && [ -z "$found" ]; then
    echo "$(basename "$program") whole (exit $status)  [$label]" | tee -a "$failures"
  fi
}

if [[ $steps == *" loaded "* ]]; then
  start_build_load
  start_busy "$load"
  for ((r = 1; r <= runs; r++)); do
    ctest_run "loaded-$r" ctest -j8
  done
  stop_load
fi

if [[ $steps == *" two-cores "* ]]; then
  start_busy "$two_core_load" 0,1
  ctest_run two-cores taskset -c 0,1 ctest -j2
  stop_load
fi

if [[ $steps == *" whole "* ]]; then
  for program in "$build"/tests/*/*_tests; do
    name=$(basename "$program")
    whole_run "$name-whole" "$program"
    whole_run "$name-shuffled" "$program" --gtest_shuffle --gtest_repeat=3
  done
fi

cores=$(find "$build" -type f \( -name core -o -name 'core.[0-9]*' \) -newer "$started" 2>/dev/null || true)
rm -f "$started"
if [ -n "$cores" ]; then
  echo
  echo "core files (gdb <program> <core>):"
  echo "$cores"
fi

echo
if [ -s "$failures" ]; then
  echo "FAILURES (count, test); the runs of each are in $failures:"
  sed -E 's/  \[[^]]*\]$//' "$failures" | sort | uniq -c | sort -rn
  echo "logs: $logs/*.log"
  exit 1
fi
echo "No failure."
