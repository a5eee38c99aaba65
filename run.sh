#!/usr/bin/env bash
# One entry point for newcomers and CI:
#   ./run.sh test    install what is missing, build (normal, sanitizer, fuzz) and run every test
#   ./run.sh quick   install what is missing, build the normal configuration and run its unit tests
#   ./run.sh build   install what is missing and build the normal configuration
#   ./run.sh demo    build, then run the agent against a local relay simulator and data source
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

packages=(build-essential cmake ninja-build clang libclang-rt-14-dev libgtest-dev libssl-dev
          libasio-dev nlohmann-json3-dev libcurl4-openssl-dev python3-pytest python3-asyncssh
          openssh-client openssl ca-certificates nftables)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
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
build_normal() { configure build/release -DCMAKE_BUILD_TYPE=Release; ninja -C build/release; }
build_asan()   { configure build/asan -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Sanitize; ninja -C build/asan; }
build_fuzz() { # only the fuzz targets (and what they link) are built with clang
  CXX=clang++ configure build/fuzz -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=Sanitize
  ninja -C build/fuzz $(cut -d' ' -f1 build/fuzz/fuzz-targets.txt)
}

run_fuzz() { # each target for a short while over a scratch copy of its seed corpus
  local secs=${OSTREL_FUZZ_SECONDS:-10}
  while read -r name corpus; do
    [ -n "$name" ] || continue
    local scratch; scratch=$(mktemp -d)
    cp -r "$corpus"/. "$scratch"/
    echo "== fuzz $name (${secs}s)"
    build/fuzz/bin/"$name" -max_total_time="$secs" -print_final_stats=0 "$scratch" 2>&1 | tail -n 2
    rm -rf "$scratch"
  done < build/fuzz/fuzz-targets.txt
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
    echo "== end-to-end tests (sanitizer build)"
    OSTREL_BIN_DIR="$top/build/asan/bin" /usr/bin/python3 -m pytest -q tests/e2e
    ;;
  *)
    echo "usage: $0 test|quick|build|demo" >&2
    exit 2
    ;;
esac
