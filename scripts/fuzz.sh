#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a while over a temporary copy of its
# corpus and reports the crashes it finds.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
# A file fuzz/<target>.options holds further libFuzzer flags for that target (one line).
# Builds with clang and -DFUZZ=ON in build-fuzz (or $FUZZ_BUILD_DIR). Exits non-zero when any
# target crashed; the crashing inputs stay in the printed folders. Once a crash is mended, copy
# its input into fuzz/corpus/<target>/ so that the replay test keeps it fixed.
set -euo pipefail

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds per target] [target...]" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-4}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DFUZZ=ON -DKS_BUILD_BENCH=OFF >/dev/null

targets=()
for source in "$root"/fuzz/*.cpp; do
  name="$(basename "$source" .cpp)"
  [ "$name" = ReplayMain ] && continue
  targets+=("$name")
done
if [ "$#" -gt 0 ]; then
  for name in "$@"; do
    if [ ! -f "$root/fuzz/$name.cpp" ]; then
      echo "no fuzz target $name" >&2
      exit 2
    fi
  done
  targets=("$@")
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzz}"

work="$(mktemp -d /tmp/ks-fuzz-run-XXXXXX)"
failed=()
for name in "${targets[@]}"; do
  dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/crashes" "$dir/data"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$dir/corpus/"
  fi
  options=()
  if [ -f "$root/fuzz/$name.options" ]; then
    read -r -a options <"$root/fuzz/$name.options"
  fi
  echo "== $name: ${seconds} s ${options[*]}"
  # The data root keeps the settings the code reads and writes out of the real home.
  if (cd "$dir" && KS_DATA_ROOT="$dir/data" "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/crashes/" -print_final_stats=1 \
        "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1); then
    status=0
  else
    status=$?
  fi
  grep -E "^(stat::number_of_executed_units|stat::new_units_added|Done [0-9]+ runs)" "$dir/log" || true
  crashes=("$dir"/crashes/*)
  if [ "$status" -ne 0 ] || [ -e "${crashes[0]}" ]; then
    failed+=("$name")
    echo "!! $name: new crash (exit $status); see $dir/log"
    for crash in "${crashes[@]}"; do
      [ -e "$crash" ] && echo "   input: $crash"
    done
    grep -m1 -E "ERROR: |SUMMARY: " "$dir/log" || true
  else
    rm -rf "$dir"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "crashes in: ${failed[*]} (kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "no new crashes in ${#targets[@]} targets"
