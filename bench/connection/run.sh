#!/usr/bin/env bash
# Forwarded-connection benchmark: builds connection_load (in build-bench/, or
# $BUILD_DIR) and runs bench.py, which measures it beside `ssh -N -R`.
#   bench/connection/run.sh [--mib N] [--channels N] [--conns N] [--repeat N] [--relay sshd|go|sim] [--cipher NAME] [--rows LIST]
#   bench/connection/run.sh pg [pg_bench.py options]          pgbench and COPY through both clients
#   bench/connection/run.sh pg-profile [pg_profile.py options]  where a transaction's CPU goes
# The relay is OpenSSH's sshd: the system's when installed, else Debian's
# package unpacked into the build directory (downloaded, never installed, so
# no service starts and no system file changes). The relay on Go's SSH
# library (--relay go) is built by bench.py from Debian's Go packages, which
# install no service; they are installed here when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-bench}
k=tests/fixtures/keys
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_PINNED_HOST_KEYS="$(cut -d' ' -f2 $k/dev_host_key.pub);$(cut -d' ' -f2 $k/dev_ca_key.pub)" >/dev/null
ninja -j2 -C "$build" connection_load ostrel-bridge
if [ -z "${BENCH_SSHD:-}" ] && [ ! -x /usr/sbin/sshd ]; then
  unpacked="$PWD/$build/openssh-server"
  if [ ! -x "$unpacked/usr/sbin/sshd" ]; then
    download=$(mktemp -d)
    chmod a+rwx "$download"  # apt fetches as its own unprivileged user
    (cd "$download" && apt-get download openssh-server >/dev/null)
    dpkg -x "$download"/openssh-server_*.deb "$unpacked"
    rm -rf "$download"
  fi
  export BENCH_SSHD="$unpacked/usr/sbin/sshd"
fi
case " $* " in
  *" --relay go "*|*" --relay=go "*)
    if ! command -v go >/dev/null || [ ! -d /usr/share/gocode/src/golang.org/x/crypto/ssh ]; then
      apt-get install -y golang-go golang-golang-x-crypto-dev >/dev/null
    fi ;;
esac
# `run.sh pg ...` runs pg_bench.py and `run.sh pg-profile ...` pg_profile.py
# instead: the same clients and relay with a private PostgreSQL as the data source.
script=bench.py
case "${1:-}" in
  pg) script=pg_bench.py; shift ;;
  pg-profile) script=pg_profile.py; shift ;;
esac
exec /usr/bin/python3 bench/connection/$script --bin-dir "$build/bin" "$@"
