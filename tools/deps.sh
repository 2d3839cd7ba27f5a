#!/usr/bin/env bash
# Installs, with apt-get, what building, testing and running the loader
# needs on a Debian machine: the compiler and build tools, MariaDB Connector/C
# and server, libsystemd (sd_notify), GoogleTest and Google Benchmark
# (simdjson is built from third_party/), OpenSSL (the fake server of the end-to-end tests) and
# devscripts (hardening-check, for the package test), galera-4, socat and
# rsync (the cluster test bed, tools/galera.sh), clang-format and clang-tidy
# (tools/lint.sh), libmicrohttpd (the metrics listener) and prometheus
# (promtool and a real server for the metrics tests), and on Debian 13 the
# sensor (its threaded-output test). Does nothing when
# everything is already there. Needs root (or sudo).
set -euo pipefail
pkgs=(build-essential clang cmake ninja-build pkg-config libmariadb-dev libsystemd-dev mariadb-server
      mariadb-client libgtest-dev libgmock-dev libbenchmark-dev
      libclang-rt-dev iproute2 util-linux procps systemd file adduser libssl-dev devscripts
      galera-4 socat rsync clang-format clang-tidy libmicrohttpd-dev prometheus)
# The sensor itself, for the end-to-end test of its threaded output, where
# the release has a package of it: Debian 13 does, Debian 12 does not.
if [ -r /etc/os-release ] && [ "$(. /etc/os-release && echo "${VERSION_ID%%.*}")" -ge 13 ] 2>/dev/null; then
  pkgs+=(suricata)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
# A server package must not start a system-wide server of its own here.
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The sensor is only run by its test, on a capture: its package's own
# service would listen on this machine's interface.
if [[ " ${missing[*]} " == *" suricata "* ]]; then
  $sudo systemctl disable --now suricata.service >/dev/null 2>&1 || true
fi
