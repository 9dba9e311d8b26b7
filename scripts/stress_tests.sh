#!/usr/bin/env bash
# Runs the whole suite (all but the "e2e" label) several times on a machine made busy on purpose: CTest
# pinned to two cores (taskset) with four tests per core at once, in a new random order each time.
# A test that fails only here waits on a guessed time or races, which is a defect of the test or the
# code: every test that failed at least once is printed at the end with its output.
#
#   bash scripts/stress_tests.sh [RUNS]      (default 3)
#
# TARVEL_BUILD_DIR picks the build folder (default build/, built first), TARVEL_STRESS_CPUS the cores
# (default 0,1), TARVEL_STRESS_JOBS the tests at once (default four per core). Logs stay in
# $TARVEL_BUILD_DIR/stress/. Exit status: 0 when every run passed, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TARVEL_BUILD_DIR:-$root/build}
runs=${1:-3}
cpus=${TARVEL_STRESS_CPUS:-0,1}
cores=$(taskset -c "$cpus" nproc)
jobs=${TARVEL_STRESS_JOBS:-$((4 * cores))}
case "$runs" in
  '' | *[!0-9]* | 0) echo "stress_tests: RUNS must be a positive number, not '$runs'" >&2; exit 2 ;;
esac

bash "$root/scripts/build.sh"
logs=$build_dir/stress
rm -rf "$logs"
mkdir -p "$logs"

# The output CTest printed for test `name` in log `log` (with --output-on-failure, a failed test's
# output follows its result line as one block, up to the next result or start line).
output_of() {
  awk -v name="$2" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { printing = index($0, " " name " ") > 0; if (printing) print; next }
    /^ *Start +[0-9]+: / || /^The following tests FAILED:/ || /^[0-9]+% tests passed/ { printing = 0 }
    printing { print }
  ' "$1"
}

for run in $(seq 1 "$runs"); do
  echo "stress run $run of $runs: ctest -j $jobs on cores $cpus ($cores)"
  started=$(date +%s)
  status=0
  (cd "$build_dir" && taskset -c "$cpus" ctest -LE e2e -j "$jobs" --schedule-random --output-on-failure \
    >"$logs/run-$run.log" 2>&1) || status=$?
  failed=$build_dir/Testing/Temporary/LastTestsFailed.log
  if [ "$status" -ne 0 ] && [ -f "$failed" ]; then
    cut -d: -f2- "$failed" >"$logs/failed-$run.txt"
  else
    : >"$logs/failed-$run.txt"
  fi
  if [ "$status" -ne 0 ] && [ ! -s "$logs/failed-$run.txt" ]; then
    echo "stress run $run: ctest ended with status $status and no failed test named; see $logs/run-$run.log" >&2
    exit 1
  fi
  echo "stress run $run: $(wc -l <"$logs/failed-$run.txt") failed, $(($(date +%s) - started)) s; $(grep -E '^[0-9]+% tests passed' "$logs/run-$run.log" || true)"
done

names=$(cat "$logs"/failed-*.txt | sort | uniq -c | sort -rn)
if [ -z "$names" ]; then
  echo "stress: $runs runs, no test failed"
  exit 0
fi
echo
echo "stress: tests that failed (runs out of $runs, name):"
echo "$names"
while read -r count name; do
  for run in $(seq 1 "$runs"); do
    grep -qxF "$name" "$logs/failed-$run.txt" || continue
    echo
    echo "==== $name (run $run) ===="
    output_of "$logs/run-$run.log" "$name"
  done
done <<<"$names"
exit 1
