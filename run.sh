#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it, together with the fake remote
# service when the build has it (the program's default remote address points at it). Without a display
# the program runs under Xvfb, a virtual screen.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

quill_ensure_debian_packages || { echo "run.sh: could not install the required packages" >&2; exit 1; }
quill_ensure_npm frontend || { echo "run.sh: npm install failed in frontend" >&2; exit 1; }

cmake --preset release >/dev/null || exit 1
targets=(quillanelocal)
if cmake --build --preset release --target help 2>/dev/null | grep -Eq '(^|[[:space:]])fake_remote_service(:|$)'; then
  targets+=(fake_remote_service)
fi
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

echo "== starting $program"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "== no display found: the program runs under Xvfb, a virtual screen that nobody sees"
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$program"
else
  "$program"
fi
