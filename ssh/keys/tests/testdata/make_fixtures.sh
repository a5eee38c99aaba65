#!/bin/sh
# Regenerates the key and certificate fixtures with ssh-keygen. Only public
# halves and certificates are kept; the authorities' private keys live in a
# temporary directory, except the development CA of the test builds.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dev_ca=$here/../../../../tests/fixtures/keys/dev_ca_key
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

key() {  # key <name> <ssh-keygen type options...>
  name=$1; shift
  ssh-keygen -q -N "" -C "" -f "$name" "$@"
}
sign() {  # sign <ca> <key> <cert name> <ssh-keygen signing options...>
  ca=$1 subject=$2 out=$3; shift 3
  ssh-keygen -q -s "$ca" -I "$out" "$@" "$subject.pub"
  mv "$subject-cert.pub" "$here/$out.pub"
}

# Plain keys of every supported type.
key ed25519 -t ed25519
key ecdsa256 -t ecdsa -b 256
key ecdsa384 -t ecdsa -b 384
key ecdsa521 -t ecdsa -b 521
key rsa2048 -t rsa -b 2048
for k in ed25519 ecdsa256 ecdsa384 ecdsa521 rsa2048; do cp "$k.pub" "$here/$k.pub"; done

# Certificates of every key type, under authorities of every type.
key ca_ed25519 -t ed25519
key ca_ecdsa521 -t ecdsa -b 521
key ca_rsa -t rsa -b 3072
sign ca_ed25519 ed25519 ed25519_host_cert -h -n example.test -V 20240101:20340101
sign ca_ecdsa521 ecdsa256 ecdsa256_user_cert -n alice,bob -O force-command=true -O source-address=127.0.0.1/32
sign ca_rsa rsa2048 rsa2048_host_cert_sha512 -t rsa-sha2-512 -h -n example.test -z 42
sign ca_rsa ecdsa521 ecdsa521_host_cert_sha1 -t ssh-rsa -h
cp ca_rsa.pub "$here/ca_rsa.pub"

# Host certificates under the development CA, for the agent's pinning check.
key host384 -t ecdsa -b 384
key other_ca -t ecdsa -b 384
cp "$dev_ca" dev_ca && chmod 600 dev_ca
sign dev_ca host384 dev_host_cert -h -n localhost,::1 -V 20240101:20340101
sign dev_ca host384 dev_host_cert_any_host -h
sign dev_ca host384 dev_user_cert -n localhost -V 20240101:20340101
sign dev_ca host384 dev_host_cert_force_command -h -n localhost -O force-command=true
sign dev_ca host384 dev_host_cert_source_address -h -n localhost -O source-address=127.0.0.1/32
sign other_ca host384 other_ca_host_cert -h -n localhost

# The fuzz seed corpus: the same blobs in binary form.
corpus=$here/../fuzz_corpus
rm -rf "$corpus" && mkdir -p "$corpus"
for f in "$here"/*.pub "$here"/../../../../tests/fixtures/keys/*.pub; do
  cut -d' ' -f2 "$f" | base64 -d > "$corpus/$(basename "$f" .pub)"
done
