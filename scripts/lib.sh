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

# The patches a series file in folder $1 names, one a line, in order; blank
# lines and comments (#) are skipped.
series_patches() {
  sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$1/series"
}

# One line per patch of the series in folder $1 with its content's hash: what
# a cache stamp holds, so that a changed patch redoes the step it belongs to.
series_stamp() {
  local name
  while IFS= read -r name; do
    echo "patch $name $(sha256sum <"$1/$name" | cut -d' ' -f1)"
  done < <(series_patches "$1")
}

# Applies the series in folder $1 in order to the tree in folder $2; a patch
# that is missing or does not apply exactly (no fuzz) fails with its name.
apply_patch_series() {
  local patches="$1" tree="$2" name
  while IFS= read -r name; do
    if [[ ! -f "$patches/$name" ]]; then
      echo "setup: $patches/series names $name, which is not there" >&2
      return 1
    fi
    if ! patch -d "$tree" -p1 --forward --batch --fuzz=0 --quiet -i "$patches/$name" >&2; then
      echo "setup: $patches/$name does not apply to $tree" >&2
      return 1
    fi
  done < <(series_patches "$patches")
}

# Installs the npm packages of folder $1 exactly as its lock file pins them,
# then applies the patch series in folder $2 (optional) to its node_modules;
# skipped when the installed tree already matches the lock file and series.
npm_install_locked() {
  local dir="$1" patches="${2:-}"
  local stamp="$dir/node_modules/.lock-sha"
  local want
  want="$({
    sha256sum <"$dir/package-lock.json"
    [[ -z "$patches" ]] || series_stamp "$patches"
  } | sha256sum | cut -d' ' -f1)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    return 0
  fi
  rm -f "$stamp"
  (cd "$dir" && npm ci --no-audit --no-fund >&2)
  [[ -z "$patches" ]] || apply_patch_series "$patches" "$dir/node_modules"
  echo "$want" >"$stamp"
}

# The open62541 prefix a build links: the plain library, or for the address
# sanitizers' build the one instrumented like that build's own code (see
# scripts/setup-open62541), made when missing.
open62541_prefix() {
  local repo="$1" flavour="${2:-}"
  if [[ "$flavour" == instrumented ]]; then
    "$repo/scripts/setup-open62541" --instrumented | tail -n 1
  else
    echo "$(cache_dir)/open62541/current"
  fi
}

# Configures build folder $2 of the repository $1 with the options that follow.
# clang, not g++: g++ 12 destroys brace-initialised temporaries inside a
# co_await expression twice. Each library and test program is compiled as one
# unit and linked with lld: that keeps a full run on a small machine short.
configure_build() {
  local repo="$1" build="$2"
  shift 2
  local prefix="${OPEN62541_PREFIX:-$(open62541_prefix "$repo")}"
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_PREFIX_PATH="$prefix" -Dopen62541_DIR="$prefix/lib/cmake/open62541" "$@" >/dev/null
}

# Configures the sanitizer build of the repository $1: "address"
# (AddressSanitizer with UndefinedBehaviorSanitizer) or "thread", with the
# tests the build is for (DVK_TESTS, see cmake/Dvk.cmake): every test under
# the address sanitizers, those whose threads meet under the thread
# sanitizer. The address build also carries the fuzz targets: a fuzzing build
# differs from it only by libFuzzer's coverage hooks in the libraries, so one
# set of objects serves both; it links the library built with the same
# instrumentation, so that the sanitizer checks the library's own memory
# accesses and the fuzz targets see its branches. Without optimisation the
# sanitizers find the same faults; optimising would take about three times as
# long to compile, while most of the tests' work is done by the OPC UA library
# (built once into the cache), OpenSSL and the Node.js peers, which this build
# does not compile. A debug build, so that assertions hold here too.
configure_sanitizer_build() {
  local repo="$1" sanitizer="$2"
  local options=(-DDVK_SANITIZE="$sanitizer" -DDVK_BUILD_BENCHMARKS=OFF
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1")
  local prefix
  prefix="$(open62541_prefix "$repo")"
  if [[ "$sanitizer" == address ]]; then
    options+=(-DDVK_BUILD_FUZZERS=ON -DDVK_TESTS=all)
    prefix="$(open62541_prefix "$repo" instrumented)"
  else
    options+=(-DDVK_TESTS=threads)
  fi
  OPEN62541_PREFIX="$prefix" configure_build "$repo" "$(sanitizer_build_dir "$repo" "$sanitizer")" \
    "${options[@]}"
}

# The folder of a sanitizer build: asan or tsan under DVK_BUILD_ROOT.
sanitizer_build_dir() {
  local repo="$1" sanitizer="$2"
  case "$sanitizer" in
    address) echo "${DVK_BUILD_ROOT:-$repo/build}/asan" ;;
    thread) echo "${DVK_BUILD_ROOT:-$repo/build}/tsan" ;;
    *) echo "unknown sanitizer $sanitizer" >&2 && return 1 ;;
  esac
}

# The sanitizers' run-time options: stop at the first report. The thread
# sanitizer's suppressions name only functions of the OPC UA library, each with
# its reason.
export_sanitizer_options() {
  local repo="$1"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/scripts/tsan.supp"
}

# Runs a named step of a script ("$@" after the name) and prints its time
# when it ends; step_times prints them all. Under `set -e` a failing step ends
# the script, and step_times then names it with the time it ran.
step_names=()
step_seconds=()
step_running=""
step_start=0
step() {
  step_running="$1"
  shift
  printf '\n== %s\n' "$step_running"
  step_start="$SECONDS"
  "$@"
  step_names+=("$step_running")
  step_seconds+=("$((SECONDS - step_start))")
  printf '== %s: %d s\n' "$step_running" "$((SECONDS - step_start))"
  step_running=""
}

# The time of every step run so far and their sum, and the step that failed.
step_times() {
  local i total=0
  printf '\n== time of each step\n'
  for i in "${!step_names[@]}"; do
    printf '%6d s  %s\n' "${step_seconds[i]}" "${step_names[i]}"
    total=$((total + step_seconds[i]))
  done
  if [[ -n "$step_running" ]]; then
    printf '%6d s  %s (failed)\n' "$((SECONDS - step_start))" "$step_running"
    total=$((total + SECONDS - step_start))
  fi
  printf '%6d s  in all\n' "$total"
}
