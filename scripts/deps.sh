# Installs what the project needs and the machine lacks. Sourced by run.sh and test.sh.

QUILL_DEB_PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev libre2-dev
  libgtest-dev libgmock-dev
  webkit2gtk-driver xvfb xauth fonts-noto-cjk libx11-dev libxtst-dev iproute2
  nodejs npm curl locales afl++
)

quill_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

quill_ensure_debian_packages() {
  local missing=()
  local p
  for p in "${QUILL_DEB_PACKAGES[@]}"; do
    # node and npm may come from elsewhere than Debian's packages; a working command is enough.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    quill_as_root apt-get update -q || return 1
    quill_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
  fi
}

# npm packages of a folder with a package-lock.json, installed when node_modules is missing or older
# than the lock file.
quill_ensure_npm() {
  local dir=$1
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "== npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund) || return 1
  fi
}
