# Shared helpers of the set-up and test scripts.

cache_dir() {
  echo "${MEVRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/mevra-opcua-server}"
}

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet; refreshes the
# package lists once, and only when something is missing.
install_debian_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "setup: installing ${missing[*]}" >&2
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# Installs the npm packages of a folder exactly as its lock file pins them;
# skipped when the installed tree already matches the lock file.
npm_install_locked() {
  local dir="$1"
  local stamp="$dir/node_modules/.lock-sha"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    return 0
  fi
  (cd "$dir" && npm ci --no-audit --no-fund >&2)
  echo "$want" >"$stamp"
}
