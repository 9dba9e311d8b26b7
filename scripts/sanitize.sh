#!/usr/bin/env bash
# Builds test binaries with the address and undefined-behaviour sanitizers and runs them:
#
#   bash scripts/sanitize.sh [TARGET...]
#
# TARGET names a test binary (tarvel_p2p_tests) or its subsystem (p2p); the default is common, p2p,
# relay, state, wallet, companion and merchant (the last two read untrusted HTTP). The build lives in build-asan/ (or $TARVEL_ASAN_BUILD_DIR). Each binary
# runs in $TARVEL_BUILD_JOBS shards at once; the first report of a sanitizer ends its shard, and the
# script fails if any shard did. Not part of .ci/run: the sanitized build and run take long.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_ASAN_BUILD_DIR:-$root/build-asan}
jobs=${TARVEL_BUILD_JOBS:-$(nproc)}

targets=()
for name in "${@:-common p2p relay state wallet companion merchant}"; do
  for word in $name; do
    case $word in
      *_tests) targets+=("$word") ;;
      common | primitives) targets+=("${word}_tests") ;;
      *) targets+=("tarvel_${word}_tests") ;;
    esac
  done
done

# -O1 keeps the proof-heavy tests bearable; warnings are the main build's business.
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
fi
cmake --build "$build_dir" --parallel "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs="$build_dir/sanitize-logs"
mkdir -p "$logs"
failed=()
cd "$build_dir"
for target in "${targets[@]}"; do
  pids=()
  for ((shard = 0; shard < jobs; shard++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard "$build_dir/bin/$target" --gtest_brief=1 \
      >"$logs/$target.$shard.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  if [ $status -eq 0 ]; then
    echo "$target: clean"
  else
    echo "$target: FAILED (logs in $logs/$target.*.log)"
    grep -h -m 5 -E "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|\[  FAILED  \]" "$logs/$target".*.log || true
    failed+=("$target")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "sanitizer or test failures in: ${failed[*]}" >&2; exit 1; }
