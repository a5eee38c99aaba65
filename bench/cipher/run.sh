#!/usr/bin/env bash
# Builds and runs bench_cipher, then measures the same primitives with
# `openssl speed` on 32 KiB buffers and prints what they allow for one
# seal+open (each byte goes through the cipher twice and the MAC twice).
#   bench/cipher/run.sh [seconds per mode]     (BUILD_DIR picks the build directory)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
seconds=${1:-2}

k=$root/tests/fixtures/keys
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DOSTREL_PINNED_HOST_KEYS="$(cut -d' ' -f2 "$k/dev_host_key.pub");$(cut -d' ' -f2 "$k/dev_ca_key.pub")" >/dev/null
fi
ninja -C "$build" -j2 bench_cipher >/dev/null

echo "== ours: seal + peek_length + open, 32 KiB payloads, one core (CPU time)"
"$build/bin/bench_cipher" "$seconds"

# Bytes per second of one openssl speed run on 32 KiB buffers.
speed() {
  openssl speed -mr -seconds "$seconds" -bytes 32768 "$@" 2>/dev/null | awk -F: '/^\+F:/ { print $NF }'
}

declare -A rate
rate[aes-128-gcm]=$(speed -evp aes-128-gcm)
rate[aes-256-gcm]=$(speed -evp aes-256-gcm)
rate[chacha20-poly1305]=$(speed -evp chacha20-poly1305)
rate[aes-128-ctr]=$(speed -evp aes-128-ctr)
rate[aes-256-ctr]=$(speed -evp aes-256-ctr)
rate[hmac-sha256]=$(speed -hmac sha256)
rate[hmac-sha512]=$(speed -hmac sha512)

echo
echo "== openssl speed, 32 KiB buffers, one pass"
for alg in chacha20-poly1305 aes-256-gcm aes-128-gcm aes-256-ctr aes-128-ctr hmac-sha256 hmac-sha512; do
  awk -v a="$alg" -v r="${rate[$alg]}" 'BEGIN { printf "%-32s %12.0f MiB/s\n", a, r / 1048576 }'
done

echo
echo "== the seal+open rate those figures allow"
bound() {  # name, then the one-pass rates every byte goes through twice
  local name=$1
  shift
  awk -v n="$name" 'BEGIN { t = 0; for (i = 1; i < ARGC; i++) t += 2 / ARGV[i];
                            printf "%-65s %12.0f MiB/s\n", n, 1 / t / 1048576 }' "$@"
}
bound "chacha20-poly1305@openssh.com" "${rate[chacha20-poly1305]}"
bound "aes256-gcm@openssh.com" "${rate[aes-256-gcm]}"
bound "aes128-gcm@openssh.com" "${rate[aes-128-gcm]}"
for aes in 256 128; do
  for sha in 256 512; do
    bound "aes$aes-ctr + hmac-sha2-$sha (plain or etm)" "${rate[aes-$aes-ctr]}" "${rate[hmac-sha$sha]}"
  done
done
