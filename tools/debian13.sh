#!/usr/bin/env bash
# The Debian 13 stage: builds the loader and runs its plain build's tests
# (unit, database and end-to-end, in tools/testbed.sh) and the package test
# inside a Debian 13 ("trixie") root made with debootstrap from Debian's
# registry. Needs root (debootstrap, chroot, unshare).
#
#   tools/debian13.sh           make or refresh the root, then build and test
#   tools/debian13.sh root      only make or refresh the root
#   tools/debian13.sh shell     a shell in the root, the sources in /src
#
# It takes about 11 minutes on 2 cores with the root in place, and some 4
# more to make the root (debootstrap and the packages of tools/deps.sh).
#
# The root is kept in $DEBIAN13_ROOT (default /var/cache/quorvane-trixie) and
# reused while its stamp names the same package list, so a rerun costs the
# build and the tests only. Every run copies the work tree's files (tracked
# and untracked, not ignored) afresh into the root's /src and builds there;
# the host's build folders are never touched. The mounts the tests need
# (the root as a mount point, /proc, /dev, /sys) live in a private mount
# namespace and go away with it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
target=${DEBIAN13_ROOT:-/var/cache/quorvane-trixie}
suite=trixie
# The Debian mirror this machine's apt already uses (debootstrap's own
# default when none is configured).
host_mirror() {
  { awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' /etc/apt/sources.list.d/*.sources
    awk '$1 == "deb" { print ($2 ~ /^\[/ ? $3 : $2) }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
  } 2>/dev/null | grep -E '/debian/?$' | head -n 1 || true
}
mirror=${DEBIAN13_MIRROR:-$(host_mirror)}
mode=${1:-test}

if [ "$(id -u)" -ne 0 ]; then
  echo "debian13.sh: needs root (debootstrap, chroot, unshare)" >&2
  exit 1
fi

# What tools/deps.sh installs, inside the root as on the host; the stamp
# changes with it.
stamp_of() { sha256sum "$here/deps.sh" | cut -c1-16; }

make_root() {
  if [ -f "$target/.quorvane-ready" ] && [ "$(cat "$target/.quorvane-ready")" = "$(stamp_of)" ]; then
    return 0
  fi
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends debootstrap >/dev/null
  }
  if [ ! -x "$target/usr/bin/apt-get" ]; then
    echo "debian13: debootstrap $suite into $target" >&2
    rm -rf "$target"
    mkdir -p "$target"
    debootstrap --variant=minbase "$suite" "$target" ${mirror:+"$mirror"} >"$target.debootstrap.log" 2>&1 || {
      tail -n 30 "$target.debootstrap.log" >&2
      exit 1
    }
  fi
  # mariadb-install-db looks up localhost; apt needs a resolver.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
  cp /etc/resolv.conf "$target/etc/resolv.conf"
  # Maintainer scripts must not start services in the root.
  printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
  chmod 0755 "$target/usr/sbin/policy-rc.d"
  mkdir -p "$target/src"
  cp "$here/deps.sh" "$target/deps.sh"
  in_root "" /deps.sh
  stamp_of >"$target/.quorvane-ready"
}

# in_root SRC_COPY CMD...: runs CMD in the root, in a private mount
# namespace with the root as a mount point (unshare -m inside needs it) and
# /proc, /dev, /sys mounted. With SRC_COPY=1 the work tree is copied to /src
# first.
in_root() {
  local copy=$1
  shift
  if [ "$copy" = 1 ]; then
    rm -rf "$target/src"
    mkdir -p "$target/src"
    (cd "$src" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -C "$target/src" -xf -
  fi
  unshare -m --propagation private bash -c '
    set -e
    t=$1
    shift
    mount --bind "$t" "$t"
    mount -t proc proc "$t/proc"
    mount --rbind /dev "$t/dev"
    mount --rbind /sys "$t/sys"
    mount -t tmpfs tmpfs "$t/tmp"
    exec chroot "$t" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" "$@"
  ' in_root "$target" "$@"
}

# Inside the root, in /src: the plain build's tests, the plain-link check
# (the server there accepts TLS, so it must show) and the package test.
inside() {
  cd /src
  echo "debian13: $(. /etc/os-release && echo "$PRETTY_NAME"), $(clang --version | head -n1)"
  tools/test.sh --quick
  tools/testbed.sh run -- tools/plain_link_check.sh --require-tls build/quorvane-eve-loader
  tools/package_test.sh
}

# One run at a time per root: runs share its /src.
if [ "$mode" != __inside ]; then
  mkdir -p "$(dirname "$target")"
  exec 9>"$target.lock"
  flock 9
fi

case "$mode" in
  __inside) inside; exit ;;
  root) make_root ;;
  shell) make_root; in_root 1 bash -c 'cd /src && exec bash -i' ;;
  test)
    make_root
    in_root 1 /src/tools/debian13.sh __inside
    echo "debian13: all tests passed"
    ;;
  *) echo "usage: $0 [test|root|shell]" >&2; exit 2 ;;
esac
