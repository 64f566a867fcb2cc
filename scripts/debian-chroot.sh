#!/usr/bin/env bash
# Runs make targets in a clean Debian chroot, from a fresh clone of this checkout's HEAD
# (committed work only): the way CI checks a release other than the machine's own.
# usage: scripts/debian-chroot.sh 12|13 [TARGET...]   (default target: test)
#   Debian 12 (bookworm) ships FFmpeg 5.1; Debian 13 (trixie) ships FFmpeg 7.1.
# Needs root, debootstrap (installed when missing) and the machine's Debian mirror. The base
# system (debootstrap minbase plus make, git and ca-certificates) is made once and kept in
# $FRAGMUX_CHROOT_CACHE (default /var/cache/fragmux-chroot), with the downloaded packages; each
# run works in a fresh copy of it, which is removed afterwards. Remove the cache to refresh it.
set -euo pipefail

case "${1:-}" in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *) echo "usage: $0 12|13 [TARGET...]" >&2; exit 2 ;;
esac
shift
targets=("${@:-test}")
[[ $(id -u) -eq 0 ]] || { echo "$0: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
proj=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cache=${FRAGMUX_CHROOT_CACHE:-/var/cache/fragmux-chroot}
base=$cache/base-$suite
debs=$cache/debs-$suite
mkdir -p "$cache" "$debs"
export DEBIAN_FRONTEND=noninteractive

# The base system, made once under a lock (two runs may start together).
exec 9>"$cache/base-$suite.lock"
flock 9
if [[ ! -f $base/.ok ]]; then
  command -v debootstrap >/dev/null ||
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap >/dev/null
  mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2; exit}')
  [[ -n $mirror ]] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)
  rm -rf --one-file-system "$base"
  echo "debian-chroot: making the Debian $suite base system (log: $cache/debootstrap-$suite.log)"
  debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$cache/debootstrap-$suite.log" 2>&1 ||
    { echo "debian-chroot: debootstrap failed, see $cache/debootstrap-$suite.log" >&2; exit 1; }
  cp /etc/resolv.conf "$base/etc/"
  chroot "$base" /bin/bash -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends make git ca-certificates >/dev/null && apt-get clean' </dev/null
  touch "$base/.ok"
fi
flock -u 9

root=$(mktemp -d "$cache/run-$suite.XXXXXX")
chmod 755 "$root"  # the system root: every user in it must reach /
mounts=()
cleanup() {
  # Processes left in the chroot (a browser a test started, say) would keep its mounts busy.
  local pid
  for pid in /proc/[0-9]*; do
    [[ $(readlink "$pid/root" 2>/dev/null) == "$root" ]] && kill -9 "${pid#/proc/}" 2>/dev/null
  done
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"; done
  # --one-file-system: nothing below a mount that failed to go away is touched.
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
cp -a "$base/." "$root/"
cp /etc/resolv.conf "$root/etc/"
# The machine's own certificate authorities, trusted in the chroot as on the machine.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null 2>&1 </dev/null
fi
git clone -q "$proj" "$root/root/project"
mount_in() { mount "$@"; mounts+=("${*: -1}"); }
mount_in -t proc proc "$root/proc"
mount_in --bind /dev "$root/dev"
mount_in --bind /dev/shm "$root/dev/shm"
# Downloaded packages are kept between runs; what is installed starts clean each time.
mount_in --bind "$debs" "$root/var/cache/apt/archives"

cert=/etc/ssl/certs/ca-certificates.crt
rc=0
for target in "${targets[@]}"; do
  echo "debian-chroot: make $target on Debian $suite"
  chroot "$root" /usr/bin/env CI="${CI:-}" NODE_EXTRA_CA_CERTS=$cert SSL_CERT_FILE=$cert \
    REQUESTS_CA_BUNDLE=$cert /bin/bash -lc "cd /root/project && make $(printf '%q' "$target")" \
    </dev/null || { rc=$?; echo "debian-chroot: make $target failed on Debian $suite" >&2; break; }
done
exit $rc
