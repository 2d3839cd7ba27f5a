#!/usr/bin/env bash
# The test bed: a throwaway MariaDB server on 127.0.0.1:3306 with the
# application's database `quorvane`, its tables and a login, inside a
# private network and mount namespace so that the fixed address and the
# fixed credentials path (/var/www/html/quorvane/.env, on a tmpfs) never
# touch the host. The server stops when the command ends, also on failure.
#
#   tools/testbed.sh run [--] CMD...   run CMD in a fresh namespace with a server
#
# TESTBED_BUFFER_POOL sets the server's InnoDB buffer pool (128M: a larger
# one takes minutes to set up on two busy cores; bench/run.sh uses 512M).
#
# Inside, CMD finds in its environment:
#   TESTBED_DIR      the bed's folder (datadir, socket, logs)
#   TESTBED_SOCKET   the server's unix socket (root, no password)
#   TESTBED_USER / TESTBED_PASSWORD   the loader's login, also in the .env
#   TESTBED_DEFAULT_EVE  the loader's default EVE path, creatable in the bed
#   TESTBED_SH       this script, whose subcommands below manage the server:
#     start-server | stop-server | kill-server | admin SQL...
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
self="$here/testbed.sh"
# shellcheck source=tools/bed_lib.sh
. "$here/bed_lib.sh"

server_opts() {
  echo --no-defaults --user=root \
    --datadir="$TESTBED_DIR/data" --socket="$TESTBED_SOCKET" \
    --pid-file="$TESTBED_DIR/mysqld.pid" --log-error="$TESTBED_DIR/error.log" \
    --tmpdir="$TESTBED_DIR/tmp" \
    --bind-address=127.0.0.1 --port=3306 --skip-name-resolve \
    --general-log=0 --general-log-file="$TESTBED_DIR/general.log" \
    --innodb-buffer-pool-size=${TESTBED_BUFFER_POOL:-128M} --max-connections=200 \
    ${TESTBED_SERVER_OPTS:-}
}

admin() {
  mariadb --no-defaults --socket="$TESTBED_SOCKET" -uroot "$@"
}

# Waits until the server answers, for as long as its process lives (a
# start with a recovery on a busy 2-core machine can take minutes), up to
# 10 minutes.
wait_ready() {
  local pid
  for _ in $(seq 1 6000); do
    if admin -e 'SELECT 1' >/dev/null 2>&1; then return 0; fi
    pid=$(cat "$TESTBED_DIR/mysqld.pid" 2>/dev/null) && ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  echo "testbed: server did not start; its log:" >&2
  tail -n 30 "$TESTBED_DIR/error.log" >&2 || true
  return 1
}

start_server() {
  rm -f "$TESTBED_DIR/mysqld.pid"  # a killed server's, which would end the wait
  # shellcheck disable=SC2046
  setsid mariadbd $(server_opts) </dev/null >/dev/null 2>&1 &
  wait_ready
}

stop_server() {
  local pid
  pid=$(cat "$TESTBED_DIR/mysqld.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

kill_server() {
  local pid
  pid=$(cat "$TESTBED_DIR/mysqld.pid" 2>/dev/null) || return 0
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

inside() {
  # We are root in a fresh network and mount namespace.
  export TESTBED_DIR
  TESTBED_DIR=$(mktemp -d /tmp/quorvane-testbed.XXXXXX)
  trap 'stop_server; umount /usr/local 2>/dev/null; rm -rf "$TESTBED_DIR"' EXIT
  bed_namespace
  export TESTBED_SOCKET="$TESTBED_DIR/mysqld.sock"
  export TESTBED_SH="$self"
  # The server's temporary tables live in the bed, away from whatever else
  # uses or cleans /tmp.
  mkdir -p "$TESTBED_DIR/tmp"
  bed_install_db "$TESTBED_DIR/data" root "$TESTBED_DIR/tmp"
  start_server
  bed_application admin "$root/tests/schema.sql"
  set +e
  "$@"
  local rc=$?
  set -e
  return $rc
}

cmd=${1:-}
shift || true
case "$cmd" in
  run)
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || { echo "usage: $0 run [--] CMD..." >&2; exit 2; }
    # The credentials path must exist to be covered by the namespace's tmpfs.
    [ -d /var/www ] || mkdir -p /var/www
    exec unshare -n -m --propagation private "$self" __inside "$@"
    ;;
  __inside) inside "$@" ;;
  start-server) start_server ;;
  stop-server) stop_server ;;
  kill-server) kill_server ;;
  admin) admin "$@" ;;
  *) echo "usage: $0 run [--] CMD... | start-server | stop-server | kill-server | admin ARGS" >&2; exit 2 ;;
esac
