#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it, together with the fake remote
# service when the build has it (the program's default remote address points at it). The fake collector
# is built too, for starting beside it by hand. Without a display the program runs under Xvfb, a virtual
# screen.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

quill_ensure_debian_packages || { echo "run.sh: could not install the required packages" >&2; exit 1; }
quill_ensure_npm frontend || { echo "run.sh: npm install failed in frontend" >&2; exit 1; }

cmake --preset release >/dev/null || exit 1
targets=(quillanelocal)
known=$(cmake --build --preset release --target help 2>/dev/null)
for fake in fake_remote_service fake_collector; do
  if grep -Eq "(^|[[:space:]])$fake(:|\$)" <<<"$known"; then
    targets+=("$fake")
  fi
done
cmake --build --preset release --target "${targets[@]}" || exit 1

program=build/release/quillanelocal
remote=$(find build/release/tests/fakes -type f -name fake_remote_service -perm -u+x 2>/dev/null | head -n1)
remote_pid=
stop_remote() {
  if [ -n "$remote_pid" ]; then
    kill "$remote_pid" 2>/dev/null
    wait "$remote_pid" 2>/dev/null
  fi
}
trap stop_remote EXIT
if [ -n "$remote" ]; then
  echo "== starting the fake remote service ($remote)"
  "$remote" &
  remote_pid=$!
fi

collector=$(find build/release/tests/fakes -type f -name fake_collector -perm -u+x 2>/dev/null | head -n1)
echo "== starting $program"
if [ -n "$remote" ]; then
  echo "== sign in with the account demo, password demo123"
fi
if [ -n "$collector" ]; then
  echo "== once signed in, start the fake collector in another terminal: $collector"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "== no display found: the program runs under Xvfb, a virtual screen that nobody sees"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$program"
else
  "$program"
fi
