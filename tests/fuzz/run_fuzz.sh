#!/usr/bin/env bash
# Runs every fuzz target under AFL++ for a fixed time, starting from its stored inputs.
#   tests/fuzz/run_fuzz.sh [seconds per target] [target...]
# Builds quill_fuzz with AFL++'s instrumenting compiler first (the "fuzz" preset) into build/fuzz, or
# into the folder in QUILL_FUZZ_BUILD (a relative one is taken from where the script is called). Fails
# when a stored input of a target crashes it, breaks one of its rules or runs past the bound of one
# input (QUILL_FUZZ_INPUT_SECONDS, default 10), and when fuzzing finds such an input; those are kept
# under <build>/findings/<target>/default/crashes/. Copy each into tests/fuzz/corpus/<target>/open/, or
# into regressions/ once the fault is mended, so the ordinary tests replay it.
set -uo pipefail
build=$(realpath -m -- "${QUILL_FUZZ_BUILD:-$(dirname "$0")/../../build/fuzz}")
cd "$(dirname "$0")/../.."
seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(collector convert rows_json bridge)

command -v afl-fuzz >/dev/null || { echo "run_fuzz.sh: afl-fuzz is missing (Debian package afl++)" >&2; exit 1; }
# -O1 as the preset says, not AFL's own -O3 with unrolled loops: the build stays short.
export AFL_QUIET=1 AFL_DONT_OPTIMIZE=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz -B "$build" "${launcher[@]}" >/dev/null || exit 1
cmake --build "$build" --target quill_fuzz || exit 1
fuzzer=$build/tests/fuzz/quill_fuzz

findings=$build/findings
rm -rf "$findings"
mkdir -p "$findings/tmp"
# The targets' temporary folders go here, so that runs the engine kills leave nothing elsewhere.
export TMPDIR=$findings/tmp
export QUILL_FUZZ_DB_TEMPLATE=$findings/collector-template.db
# quill_fuzz aborts an input that runs longer than this, so a hang is kept as a crash; the engine's own
# time-out, twice as long, is only a last resort.
export QUILL_FUZZ_INPUT_SECONDS=${QUILL_FUZZ_INPUT_SECONDS:-10}
engine_timeout_ms=$((QUILL_FUZZ_INPUT_SECONDS * 2000))
[ "$engine_timeout_ms" -gt 0 ] || { echo "run_fuzz.sh: QUILL_FUZZ_INPUT_SECONDS must be at least 1" >&2; exit 1; }
# AFL++ only warns in its log about a stored input that crashes or times out, and fuzzes on without it;
# the inputs are replayed below first, and the engine is told to stop on such an input as well.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_EXIT_ON_SEED_ISSUES=1

failed=0
for t in "${targets[@]}"; do
  # Every stored input the ordinary tests replay, each in a process of its own under the same bound as
  # in the engine.
  stored_failed=0
  while IFS= read -r -d '' f; do
    out=$(timeout -k 5 $((QUILL_FUZZ_INPUT_SECONDS + 30)) "$fuzzer" "$t" "$f" </dev/null 2>&1)
    rc=$?
    if [ $rc -ne 0 ]; then
      stored_failed=1
      echo "stored input fails (exit status $rc): $f"
      printf '%s\n' "$out" | tail -3
    fi
  done < <(find "tests/fuzz/corpus/$t/seeds" "tests/fuzz/corpus/$t/regressions" -type f -print0 2>/dev/null | sort -z)
  if [ $stored_failed -ne 0 ]; then
    echo "$t not fuzzed: its stored inputs fail"
    failed=1
    continue
  fi

  # The engine starts from the small stored inputs; the large regression inputs only slow it down.
  in=$findings/$t-in
  mkdir -p "$in"
  find "tests/fuzz/corpus/$t" -path "*/open" -prune -o -type f -size -16k -exec cp {} "$in/" \;
  echo "== fuzzing $t for ${seconds}s"
  afl-fuzz -V "$seconds" -t "$engine_timeout_ms" -m none -i "$in" -o "$findings/$t" -- "$fuzzer" "$t" \
    >"$findings/$t.log" 2>&1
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
  # An input the engine had to stop although quill_fuzz bounds each one: a hang all the same.
  for f in "$findings/$t/default/hangs"/id:*; do
    [ -e "$f" ] || continue
    failed=1
    echo "hang past the engine's time-out: $f"
  done
done
rm -rf "$findings/tmp"
exit $failed
