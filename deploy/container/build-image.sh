#!/usr/bin/env bash
# Builds the container image from a built Debian package:
#   deploy/container/build-image.sh PACKAGE.deb
# The package's own programs go in, so the image carries exactly the build
# settings (pinned keys, version) of the package. Their shared libraries are
# the ones this machine's Debian resolves for them (ldd), with the Debian
# copyright file of each library's package. Leaves the image in podman's
# store as localhost/ostrel-bridge:VERSION and in build/image/ as an archive
# for `podman load` elsewhere. A package with the development keys is
# versioned VERSION~dev; an image tag has no "~", so its tag is VERSION-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=$1
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
tag=${version//\~/-}
keys=release; [[ "$version" != *~dev ]] || keys=development
image=localhost/ostrel-bridge:$tag
# The account the image runs as; the Containerfile's USER names the same numbers.
uid=10001

out=build/image
context=$out/context
rm -rf "$context"; mkdir -p "$context/root" "$out"
root=$context/root
unpacked=$(mktemp -d); trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# Debian's merged /usr: /bin and /lib point into /usr, and the loader is
# found where every program names it (/lib64/ld-linux-x86-64.so.2).
mkdir -p "$root"/usr/{bin,lib,lib64} "$root"/etc/ssl/certs "$root"/usr/share/doc
ln -s usr/bin "$root/bin"; ln -s usr/lib "$root/lib"; ln -s usr/lib64 "$root/lib64"

programs=(ostrel-bridge ostrel-bridge-config ostrel-bridge-check)
for p in "${programs[@]}"; do install -m 0755 "$unpacked/usr/bin/$p" "$root/usr/bin/$p"; done
mkdir -p "$root/usr/share/doc/ostrel-bridge"
cp "$unpacked/usr/share/doc/ostrel-bridge/copyright" "$root/usr/share/doc/ostrel-bridge/"

# Every library the programs load (what ldd lists is what the loader maps;
# none of them opens another with dlopen for what the programs do), under the
# path ldd names with /usr in front, as the files the links point at.
declare -A owners=()
while read -r path; do
  case "$path" in /usr/*) target=$path ;; *) target=/usr$path ;; esac
  mkdir -p "$root$(dirname "$target")"
  cp -L "$path" "$root$target"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
  owner=${owner%%:*}
  [ -z "$owner" ] || owners[$owner]=1
done < <(for p in "${programs[@]}"; do ldd "$unpacked/usr/bin/$p"; done |
         sed -n -e 's/^.*=> \(\/[^ ]*\) .*$/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (.*$/\1/p' | sort -u)
for owner in "${!owners[@]}"; do
  if [ -f "/usr/share/doc/$owner/copyright" ]; then
    mkdir -p "$root/usr/share/doc/$owner"
    cp "/usr/share/doc/$owner/copyright" "$root/usr/share/doc/$owner/"
  fi
done

# The setup tool checks the service's certificate against the system's CAs
# (libcurl's built-in bundle path on Debian).
cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
mkdir -p "$root/usr/share/doc/ca-certificates"
cp /usr/share/doc/ca-certificates/copyright "$root/usr/share/doc/ca-certificates/"

cat > "$root/etc/passwd" <<PASSWD
root:x:0:0:root:/root:/usr/sbin/nologin
ostrel-bridge:x:$uid:$uid:Ostrel Bridge relay agent:/nonexistent:/usr/sbin/nologin
PASSWD
cat > "$root/etc/group" <<GROUP
root:x:0:
ostrel-bridge:x:$uid:
GROUP
printf 'passwd: files\ngroup: files\nhosts: files dns\n' > "$root/etc/nsswitch.conf"
# Where the agent reads its configuration file by default: mount one there.
mkdir -p "$root/opt/ostrel/bridge/conf"
cp deploy/container/Containerfile "$context/"

source=$(sed -n 's/^Source: *//p' debian/copyright | head -n 1)
revision=${OSTREL_COMMIT_HASH:-$(git rev-parse --short HEAD 2>/dev/null || echo unknown)}
if [ -z "${OSTREL_COMMIT_HASH:-}" ] && ! git diff --quiet HEAD 2>/dev/null; then revision+=-modified; fi
created=${OSTREL_BUILD_DATE:-$(date -u +%Y-%m-%dT%H:%M:%SZ)}
# No layer cache: it would keep the labels of an earlier build whose files
# were the same (it does not compare the build arguments), and the build
# itself is only a copy. The image this one replaces goes.
previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
podman build --quiet --no-cache --file "$context/Containerfile" --tag "$image" \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg CREATED="$created" \
  --build-arg SOURCE="$source" --build-arg KEYS="$keys" "$context" >/dev/null

current=$(podman image inspect --format '{{.Id}}' "$image")
if [ -n "$previous" ] && [ "$previous" != "$current" ]; then podman rmi "$previous" >/dev/null 2>&1 || true; fi

archive=$out/ostrel-bridge_${tag}_$arch.tar
rm -f "$archive"
podman save --quiet --format docker-archive --output "$archive" "$image"
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "$image ($((size / 1000000)) MB, $((size)) bytes), saved as $archive"
