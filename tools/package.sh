#!/usr/bin/env bash
# Builds the Debian package of the loader: installs what is missing
# (tools/deps.sh), builds the release binary in build-pkg and runs
# `cpack -G DEB` there, which names the Debian release built on in the
# package's version and file name (quorvane-eve-loader_<version>-1~deb<N>_amd64.deb)
# and takes the library dependencies from the binary. The package holds the
# binary (/usr/sbin), the systemd unit, the documentation and the maintainer
# scripts (packaging/packaging.cmake). Build output goes to standard error;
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
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF \
    -DLOADER_BENCH=OFF -DLOADER_SANITIZE=OFF -DLOADER_TSAN=OFF -DLOADER_FUZZ=OFF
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
