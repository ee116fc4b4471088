#!/usr/bin/env bash
# Runs every fuzz target under AFL++ for a fixed time, starting from its stored inputs.
#   tests/fuzz/run_fuzz.sh [seconds per target] [target...]
# Builds quill_fuzz with AFL++'s instrumenting compiler first (the "fuzz" preset, or the build folder in
# QUILL_FUZZ_BUILD). Inputs that crash a target or break one of its rules are kept under
# <build>/findings/<target>/default/crashes/ and the script fails; copy each into
# tests/fuzz/corpus/<target>/regressions/ once the fault is mended, so the ordinary tests replay it.
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(collector convert rows_json bridge)
build=${QUILL_FUZZ_BUILD:-build/fuzz}

command -v afl-fuzz >/dev/null || { echo "run_fuzz.sh: afl-fuzz is missing (Debian package afl++)" >&2; exit 1; }
# -O1 as the preset says, not AFL's own -O3 with unrolled loops: the build stays short.
export AFL_QUIET=1 AFL_DONT_OPTIMIZE=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz -B "$build" "${launcher[@]}" >/dev/null || exit 1
cmake --build "$build" --target quill_fuzz || exit 1
fuzzer=$PWD/$build/tests/fuzz/quill_fuzz

findings=$PWD/$build/findings
rm -rf "$findings"
mkdir -p "$findings/tmp"
# The targets' temporary folders go here, so that runs the engine kills leave nothing elsewhere.
export TMPDIR=$findings/tmp
export QUILL_FUZZ_DB_TEMPLATE=$findings/collector-template.db
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1

failed=0
for t in "${targets[@]}"; do
  # The engine starts from the small stored inputs; the large regression inputs only slow it down.
  in=$findings/$t-in
  mkdir -p "$in"
  find "tests/fuzz/corpus/$t" -type f -size -16k -exec cp {} "$in/" \;
  echo "== fuzzing $t for ${seconds}s"
  afl-fuzz -V "$seconds" -t 10000 -m none -i "$in" -o "$findings/$t" -- "$fuzzer" "$t" >"$findings/$t.log" 2>&1
  stats=$findings/$t/default/fuzzer_stats
  if [ ! -f "$stats" ]; then
    echo "afl-fuzz did not run for $t:" >&2
    tail -20 "$findings/$t.log" >&2
    failed=1
    continue
  fi
  grep -E '^(execs_done|corpus_count|saved_crashes|saved_hangs) ' "$stats" | tr -s ' ' | paste -sd ' ' -
  for f in "$findings/$t/default/crashes"/id:*; do
    [ -e "$f" ] || continue
    failed=1
    echo "crash: $f"
    "$fuzzer" "$t" "$f" 2>&1 | tail -3
  done
  for f in "$findings/$t/default/hangs"/id:*; do
    [ -e "$f" ] || continue
    echo "slow input (over 10 s, not counted as a failure): $f"
  done
done
rm -rf "$findings/tmp"
exit $failed
