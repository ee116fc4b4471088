#!/usr/bin/env bash
# Builds the web UI into frontend/dist/spa/, installing its npm packages first when they are missing
# or older than the lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
quill_ensure_npm "$root/frontend"
cd "$root/frontend"
# Several build trees (release, asan, a developer's own) share frontend/dist/: one writes it at a time.
exec 9>"$root/frontend/.build.lock"
flock 9
npm run build --silent
