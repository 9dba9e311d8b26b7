#!/usr/bin/env bash
# Builds the tree with clang's thread-safety analysis, which proves that every member declared
# GUARDED_BY is used with its lock held and every function declared REQUIRES or EXCLUDES is called
# accordingly (common/mutex.h):
#
#   bash scripts/thread_safety.sh [TARGET...]
#
# Installs clang on first use and builds in build-tsa/ (or $TARVEL_TSA_BUILD_DIR): every target, or
# the named ones. A finding of the analysis is an error that stops the build; other warnings are
# the main build's business. A probe first shows that the analysis is on: clang must refuse to read
# a guarded member without its lock. Not part of .ci/run (time); the objects are not optimised,
# since only the compiler's front end matters here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_TSA_BUILD_DIR:-$root/build-tsa}
compiler=clang++-16
analysis=(-Wthread-safety -Werror=thread-safety)

bash "$root/scripts/setup.sh" --thread-safety

# The probe includes common/mutex.h alone, so plain C++20 does (the tree needs the std::expected
# work-around of the top CMakeLists.txt).
probe='#include "common/mutex.h"
struct Probe { common::Mutex mu; int value GUARDED_BY(mu) = 0; int read() { return value; } };'
if echo "$probe" | "$compiler" -std=c++20 -fsyntax-only -I "$root" "${analysis[@]}" -x c++ - 2>/dev/null; then
  echo "thread_safety: $compiler accepted an unguarded read: the analysis is off" >&2
  exit 1
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_CXX_FLAGS="${analysis[*]}" -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
fi
cmake --build "$build_dir" --parallel "${TARVEL_BUILD_JOBS:-$(nproc)}" ${1:+--target "$@"}
echo "thread_safety: clean"
