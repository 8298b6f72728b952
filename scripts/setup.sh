# Shared set-up for the scripts: installs what is missing, nothing more.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_updated=0

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs the Debian packages named that are not installed yet. A name
# written NEW|OLD is a package that Debian renamed: it counts as installed
# under either name, and is installed under the first one apt knows.
ensure_packages() {
  local missing=()
  local package name
  for package in "$@"; do
    local found=0
    for name in ${package//|/ }; do
      if installed "$name"; then
        found=1
      fi
    done
    if [ "$found" -eq 0 ]; then
      missing+=("$package")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  # With the packages they recommend: Wine's console programs were tested
  # that way.
  echo "setup: installing ${missing[*]}" >&2
  if [ "$apt_updated" -eq 0 ]; then
    $sudo apt-get update -qq >&2
    apt_updated=1
  fi
  local chosen=()
  for package in "${missing[@]}"; do
    for name in ${package//|/ }; do
      if apt-cache show "$name" >/dev/null 2>&1; then
        break
      fi
    done
    chosen+=("$name")
  done
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${chosen[@]}" >&2
}

# The packages every build needs.
ensure_build_tools() {
  ensure_packages cmake g++ ninja-build
  if ! command -v npm >/dev/null 2>&1; then
    ensure_packages npm
  fi
}

# miniz, from the npm package pinned in package-lock.json.
ensure_miniz() {
  local marker="$ROOT/node_modules/.zipcatalog-lock"
  if [ -f "$ROOT/node_modules/miniz.c/miniz.c" ] && [ -f "$marker" ] &&
     cmp -s "$ROOT/package-lock.json" "$marker"; then
    return 0
  fi
  echo "setup: installing miniz with npm ci" >&2
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$ROOT/package-lock.json" "$marker"
}

# Configures (once) and builds the CMake tree in $1 with the options that
# follow. The build's output is shown only when it fails.
build_tree() {
  local dir="$1"
  shift
  mkdir -p "$dir"
  local log="$dir/build.log"
  if { [ -f "$dir/build.ninja" ] || cmake -S "$ROOT" -B "$dir" -G Ninja "$@"; } >"$log" 2>&1 &&
     cmake --build "$dir" >>"$log" 2>&1; then
    return 0
  fi
  cat "$log" >&2
  echo "setup: the build in $dir failed" >&2
  return 1
}

# The build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-test/, with every test: what scripts/test tests.
build_test_tree() {
  build_tree "$ROOT/build-test" -DCMAKE_BUILD_TYPE=Debug \
    -DZIPCATALOG_SANITIZE=address,undefined
}

# The Release build in build/, without the tests: what scripts/run runs,
# scripts/bench times and scripts/package packages.
build_release() {
  build_tree "$ROOT/build" -DCMAKE_BUILD_TYPE=Release \
    -DZIPCATALOG_BUILD_TESTS=OFF
}

# Wine without a display or prompts (no debug channels, no offer to install
# Mono or Gecko), in its own prefix in build-windows/wine, with one server
# until the caller ends it with `wineserver -k`. A first run creates the
# prefix, logging into the directory $1.
start_wine() {
  unset DISPLAY WAYLAND_DISPLAY
  export WINEPREFIX="$ROOT/build-windows/wine" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    if ! wine wineboot --init </dev/null >"$1/wineboot.log" 2>&1; then
      cat "$1/wineboot.log" >&2
      return 1
    fi
  fi
}
