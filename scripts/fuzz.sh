#!/usr/bin/env bash
# Fuzzes one target of fuzz/ with libFuzzer under the address and undefined-behaviour sanitizers:
#
#   bash scripts/fuzz.sh TARGET [SECONDS]      (TARGET: a file name in fuzz/ without .cpp; default 60 s)
#
# Installs clang on first use, builds in build-fuzz/ (or $TARVEL_FUZZ_BUILD_DIR) and starts from the
# checked-in corpus fuzz/corpus/TARGET, which it only reads: new inputs go to build-fuzz/corpus/TARGET,
# and an input that crashes the target to build-fuzz/findings/TARGET/. Extra arguments after SECONDS
# go to libFuzzer (-jobs=2, -only_ascii=1, ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}

if [ $# -lt 1 ] || [ ! -f "$root/fuzz/$1.cpp" ] || [ "$1" = replay_main ]; then
  echo "usage: bash scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options]" >&2
  echo "targets: $(cd "$root/fuzz" && ls -- *.cpp | sed 's/\.cpp$//' | grep -vx replay_main | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))

bash "$root/scripts/setup.sh" --fuzz
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
    -DTARVEL_FUZZ_ENGINE=libfuzzer -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
fi
cmake --build "$build_dir" --parallel "${TARVEL_BUILD_JOBS:-$(nproc)}" --target "fuzz_$target"

work="$build_dir/corpus/$target"
findings="$build_dir/findings/$target"
mkdir -p "$work" "$findings"
options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$findings/")
[ -f "$root/fuzz/dict/$target.dict" ] && options+=(-dict="$root/fuzz/dict/$target.dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
exec "$build_dir/bin/fuzz_$target" "${options[@]}" "$@" "$work" "$root/fuzz/corpus/$target"
