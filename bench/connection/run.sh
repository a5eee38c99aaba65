#!/usr/bin/env bash
# Forwarded-connection benchmark: builds connection_load (in build-bench/, or
# $BUILD_DIR) and runs bench.py, which measures it beside `ssh -N -R`.
#   bench/connection/run.sh [--mib N] [--channels N] [--repeat N] [--rows LIST]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-bench}
k=tests/fixtures/keys
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_PINNED_HOST_KEYS="$(cut -d' ' -f2 $k/dev_host_key.pub);$(cut -d' ' -f2 $k/dev_ca_key.pub)" >/dev/null
ninja -j2 -C "$build" connection_load ostrel-bridge
exec /usr/bin/python3 bench/connection/bench.py --bin-dir "$build/bin" "$@"
