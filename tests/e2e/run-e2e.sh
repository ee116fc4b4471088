#!/usr/bin/env bash
# Runs a command against an X server of its own (Xvfb), with private XDG folders, so that runs never
# share a display, local storage or settings:
#   run-e2e.sh COMMAND [ARGS...]
# Addresses that the program hands to "the user's browser" are appended to $QUILL_E2E_OPENED_URLS.
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/quill-e2e.XXXXXX")
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{data,cache,config,runtime,bin,data/applications}
chmod 700 "$work/runtime"
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# The web view paints without its GL compositor thread: under Xvfb that thread runs on Mesa's software
# rasterizer, which now and then crashes the page's web process on a busy machine.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
unset DBUS_SESSION_BUS_ADDRESS

# A stand-in for the user's browser: it only writes down what it was asked to open.
export QUILL_E2E_OPENED_URLS=$work/opened-urls
: >"$QUILL_E2E_OPENED_URLS"
cat >"$work/bin/test-browser" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>"$QUILL_E2E_OPENED_URLS"
SCRIPT
chmod +x "$work/bin/test-browser"
cat >"$work/data/applications/quill-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/bin/test-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat >"$work/config/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=quill-test-browser.desktop
x-scheme-handler/https=quill-test-browser.desktop
MIME

# Xvfb picks a free display itself and tells its number, so parallel runs never race for one. It keeps
# its screen in a file (XWD), from which a failed test takes its screenshot: WebDriver's own screenshot
# never answers while the web view paints without compositing (below).
mkdir -p "$work/screen"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -fbdir "$work/screen" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "run-e2e.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
export QUILL_E2E_SCREEN=$work/screen/Xvfb_screen0

# The command gets a network namespace of its own where the system allows one, so that the fixed
# loopback ports of the fakes and of the program (the remote service's address, the collector server's
# port) never clash between runs that go on at the same time. Xvfb stays outside it: its display number
# is unique only among servers that share the abstract socket names, and the command still reaches it
# through the socket file.
if unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
else
  "$@"
fi
