#!/usr/bin/env bash
# One entry point for newcomers and CI:
#   ./run.sh test    install what is missing, build (normal, sanitizer, fuzz) and run every test
#   ./run.sh quick   install what is missing, build the normal configuration and run its unit tests
#   ./run.sh build   install what is missing and build the normal configuration
#   ./run.sh demo    build, then run the agent against a local relay simulator and data source
#   ./run.sh package [--dev]   build the Debian package into build/deb/ (--dev: with the development keys)
#   ./run.sh image [--dev]     the package, then the container image made from it (podman)
#   ./run.sh test-systemd      the package under a real systemd, booted in a container (slow the first time)
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

packages=(build-essential cmake ninja-build clang libclang-rt-14-dev libgtest-dev libssl-dev
          libasio-dev nlohmann-json3-dev libcurl4-openssl-dev python3-pytest python3-pytest-xdist python3-asyncssh
          openssh-client openssl ca-certificates nftables tinyproxy dante-server
          pkgconf libsystemd-dev debhelper dpkg-dev scdoc lintian man-db adduser strace)
# Containers: the image's build and tests (podman with runc; mmdebstrap makes
# the root file system systemd boots in), the tests' reading of the manifests
# (python3-yaml). npm, for the manifests' schema check, is installed by
# install_npm_tools when no npm command is there (a nodejs of its own may bring one).
packages+=(podman runc catatonit mmdebstrap python3-yaml)
# Installed without their recommendations: only systemd-analyze is wanted from
# systemd, not a message bus or a time daemon; from prometheus the server and
# promtool, not the exporters it recommends; from postgresql (Debian's
# supported version) the server with pgbench and its client psql, not sysstat.
# Tests start their own instances.
lean_packages=(systemd prometheus postgresql)

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install_missing() {
  local missing lean
  mapfile -t missing < <(missing_of "${packages[@]}")
  mapfile -t lean < <(missing_of "${lean_packages[@]}")
  if ((${#missing[@]} + ${#lean[@]})); then
    echo "== installing: ${missing[*]} ${lean[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    if ((${#missing[@]})); then DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"; fi
    if ((${#lean[@]})); then
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${lean[@]}"
    fi
    stop_package_daemons
  fi
}

# The proxies and the database are test peers that the tests start on loopback
# themselves: a daemon the package's install scripts started (for postgresql,
# the cluster it creates) is stopped again, by its PID.
stop_package_daemons() {
  local pidfile name pid
  for pidfile in /run/tinyproxy/tinyproxy.pid:tinyproxy /run/danted.pid:danted \
                 /run/postgresql/15-main.pid:postgres; do
    name=${pidfile#*:}; pidfile=${pidfile%%:*}
    pid=$(cat "$pidfile" 2>/dev/null || true)
    if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = "$name" ]; then
      echo "== stopping the $name daemon its package started (pid $pid)"
      ${sudo:-} kill "$pid"
    fi
  done
}

# The development keys pin the test fixtures' host key and certificate authority.
dev_keys() {
  local k=tests/fixtures/keys
  echo "$(cut -d' ' -f2 $k/dev_host_key.pub);$(cut -d' ' -f2 $k/dev_ca_key.pub)"
}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOSTREL_PINNED_HOST_KEYS="$(dev_keys)" "$@" >/dev/null
}

# Line tables only (-g1) keep sanitizer reports readable at a fraction of full debug info's build time.
# The sanitizer build compiles its sources in batches (unity), which takes a
# third less compiler time; the normal build keeps one file a unit, so every
# source is still seen to compile on its own.
build_normal() { configure build/release -DCMAKE_BUILD_TYPE=Release; ninja -C build/release; }
build_asan() {
  configure build/asan -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_UNITY_BUILD=ON
  ninja -C build/asan
}
build_fuzz() { # only the fuzz targets (and what they link) are built with clang
  CXX=clang++ configure build/fuzz -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=Sanitize
  ninja -C build/fuzz $(cut -d' ' -f1 build/fuzz/fuzz-targets.txt)
}

# The package is built the Debian way (debian/rules, debhelper) from this tree;
# the settings travel in environment variables named like the CMake variables.
build_package() { # [--dev]
  if [ "${1:-}" = --dev ]; then
    export OSTREL_PINNED_HOST_KEYS; OSTREL_PINNED_HOST_KEYS=$(dev_keys)
  elif [ -n "${1:-}" ]; then
    echo "usage: $0 package [--dev]" >&2; exit 2
  fi
  if [ -z "${OSTREL_PINNED_HOST_KEYS:-}" ]; then
    echo "OSTREL_PINNED_HOST_KEYS is not set: export the two pinned relay host keys" \
         "(base64 wire form, separated by ;), or use ./run.sh package --dev for the development keys" >&2
    exit 1
  fi
  dpkg-checkbuilddeps
  export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=2}
  rm -f build/deb/*.deb
  debian/rules clean >/dev/null
  debian/rules binary
  ls build/deb/*.deb
}

# The container image is made from the package's files, so it carries the
# package's build settings and version (VERSION-dev with the development keys).
image_from_package() {
  deploy/container/build-image.sh "$(ls -t build/deb/ostrel-bridge_*.deb | head -n 1)"
}

# What the container tests load: the manifests' schema models (npm, pinned in
# tests/container/package-lock.json), installed under build/.
install_npm_tools() {
  if ! command -v npm >/dev/null; then
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y npm
  fi
  mkdir -p build/npm
  cp tests/container/package.json tests/container/package-lock.json build/npm/
  (cd build/npm && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

# One target for OSTREL_FUZZ_SECONDS over a scratch copy of its seed corpus.
# Without entropic scheduling: with it, libFuzzer spent three quarters of the
# protocol cores' targets' time on its own bookkeeping of their many features,
# and without it they run 4 to 20 times the inputs and reach more coverage.
fuzz_one() { # name corpus
  local scratch out
  scratch=$(mktemp -d)
  cp -r "$2"/. "$scratch"/
  out=$(build/fuzz/bin/"$1" -entropic=0 -max_total_time="$OSTREL_FUZZ_SECONDS" -print_final_stats=0 "$scratch" 2>&1) \
    || { echo "== fuzz $1 FAILED"; echo "$out" | tail -n 40; rm -rf "$scratch"; return 1; }
  echo "== fuzz $1 (${OSTREL_FUZZ_SECONDS}s): $(echo "$out" | grep DONE | tail -n 1)"
  rm -rf "$scratch"
}

run_fuzz() { # every target, two at a time
  export OSTREL_FUZZ_SECONDS=${OSTREL_FUZZ_SECONDS:-10}
  export -f fuzz_one
  xargs -P 2 -L 1 bash -c 'fuzz_one "$@"' fuzz_one < build/fuzz/fuzz-targets.txt
}

cmd=${1:-}
case "$cmd" in
  build)
    install_missing
    build_normal
    ;;
  quick)
    install_missing
    build_normal
    echo "== unit tests (normal build)"
    ctest --test-dir build/release --output-on-failure -j2
    ;;
  demo)
    install_missing
    build_normal
    exec /usr/bin/python3 tools/demo/demo.py build/release/bin
    ;;
  test)
    install_missing
    build_normal
    build_asan
    build_fuzz
    echo "== unit tests (normal build)"
    ctest --test-dir build/release --output-on-failure -j2
    echo "== unit tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
    ctest --test-dir build/asan --output-on-failure -j2
    run_fuzz
    # Three at a time: most of their time is spent waiting on the agent's own deadlines.
    echo "== end-to-end tests (sanitizer build)"
    OSTREL_BIN_DIR="$top/build/asan/bin" /usr/bin/python3 -m pytest -q -n 3 tests/e2e
    echo "== Debian package (development keys): lint, install, emulated start, purge"
    build_package --dev
    OSTREL_BIN_DIR="$top/build/release/bin" /usr/bin/python3 -m pytest -q tests/package
    echo "== container image (development keys) and Kubernetes manifests"
    image_from_package
    install_npm_tools
    /usr/bin/python3 -m pytest -q tests/container
    ;;
  package)
    install_missing
    build_package "${2:-}"
    ;;
  image)
    install_missing
    build_package "${2:-}"
    image_from_package
    ;;
  test-systemd)
    install_missing
    build_package --dev
    /usr/bin/python3 -m pytest -q tests/systemd
    ;;
  *)
    echo "usage: $0 test|quick|build|demo|package [--dev]|image [--dev]|test-systemd" >&2
    exit 2
    ;;
esac
