#!/usr/bin/env bash
# Builds the Debian package of the loader: installs what is missing
# (tools/deps.sh), builds the release binary in build-pkg and runs
# `cpack -G DEB` there, which names the Debian release built on in the
# package's version and file name (quorvane-eve-loader_<version>-1~deb<N>_amd64.deb)
# and takes the library dependencies from the binary. The package holds the
# binary (/usr/sbin), the systemd unit, the documentation and the maintainer
# scripts (packaging/packaging.cmake). The binary is built with Debian's
# hardening flags (dpkg-buildflags, hardening=+all: fortified libc calls,
# stack protector, full RELRO with immediate binding) and as PIE, with
# stack-clash and control-flow protection on top; tools/package_test.sh
# checks them with hardening-check. Build output goes to standard error;
# the only line on standard output is the absolute path of the .deb.
#
#   tools/package.sh            then: dpkg -i "$(tools/package.sh)"
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
dir="$root/build-pkg"

{
  "$here/deps.sh"
  export CC=clang CXX=clang++
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  extra="-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fPIE -fstack-clash-protection -fcf-protection=full"
  cflags="$cppflags $(dpkg-buildflags --get CFLAGS) $extra"
  cxxflags="$cppflags $(dpkg-buildflags --get CXXFLAGS) $extra"
  ldflags="$(dpkg-buildflags --get LDFLAGS) -pie"
  # Given on every run, not only the first: CMake keeps a build folder's
  # flags in its cache and would ignore a changed environment.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF \
    -DLOADER_BENCH=OFF -DLOADER_SANITIZE=OFF -DLOADER_TSAN=OFF -DLOADER_FUZZ=OFF \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
  ninja -C "$dir" -j"$(nproc)" quorvane-eve-loader
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB)
} >&2

debs=("$dir"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: cpack made no single .deb in $dir" >&2
  exit 1
fi
echo "${debs[0]}"
