#!/usr/bin/env bash
# Builds the web UI into frontend/dist/spa/, installing its npm packages first when they are missing
# or older than the lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
quill_ensure_npm "$root/frontend"
cd "$root/frontend"
npm run build --silent
