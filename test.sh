#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: the release build with all suites,
# the unit tests again under AddressSanitizer + UBSan, the concurrency tests under ThreadSanitizer, and
# each fuzz target for a short while under AFL++.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

quill_ensure_debian_packages || { echo "test.sh: could not install the required packages" >&2; exit 1; }
for d in frontend tests/e2e; do
  quill_ensure_npm "$d" || { echo "test.sh: npm install failed in $d" >&2; exit 1; }
done

failed=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo
  echo "== $name"
  if ! "$@"; then
    failed+=("$name")
  fi
  echo "== $name: $((SECONDS - start)) s"
}

run_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" &&
    ctest --preset "$preset" -j "$(nproc)"
}

stage "release build and all tests" run_preset release
if [ -f frontend/package.json ]; then
  stage "front-end unit tests" bash -c 'cd frontend && npm test --silent'
fi
stage "unit tests under asan" run_preset asan
stage "concurrency tests under tsan" run_preset tsan
stage "fuzz targets, 15 s each" tests/fuzz/run_fuzz.sh 15

echo
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all test suites passed"
