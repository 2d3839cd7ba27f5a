#!/usr/bin/env bash
# The cluster test bed: a throwaway 3-node MariaDB Galera cluster on one
# machine, with the application's database `quorvane`, its tables and the
# loader's login (as in tools/testbed.sh), inside a private network and
# mount namespace: the nodes talk over its loopback only, and the
# credentials path (/var/www/html/quorvane/.env) lies on a tmpfs. Node N
# listens on 127.0.0.1:331N and on its own unix socket; group communication
# on 127.0.0.1:45N7, incremental state transfer on 45N8, rsync state
# transfer on 45N9. The nodes stop when the command ends, also on failure.
#
#   tools/galera.sh run [--] CMD...   run CMD in a fresh namespace with a cluster
#
# Inside, CMD finds in its environment:
#   GALERA_DIR        the bed's folder (node1/ node2/ node3/: data, socket, logs)
#   GALERA_NODES      3
#   GALERA_SOCKET_N   node N's unix socket (root, no password)
#   TESTBED_DIR / TESTBED_SOCKET   as in the single bed, pointing at node 1,
#                     so that what reads the single bed talks to node 1
#   TESTBED_USER / TESTBED_PASSWORD / TESTBED_DEFAULT_EVE   as in the single bed
#   GALERA_SH         this script, whose subcommands below manage the nodes:
#     kill-node N | stop-node N | start-node N (rejoins, waits until synced)
#     | wait-synced | admin N ARGS...
# A loader reaches its node at the fixed 127.0.0.1:3306 from a network
# namespace of its own, through a bridge to the node's socket (the
# end-to-end harness's Loader::OfNode, or `bridge N CMD...` here).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
self="$here/galera.sh"
# shellcheck source=tools/bed_lib.sh
. "$here/bed_lib.sh"

nodes=3
provider=/usr/lib/galera/libgalera_smm.so
# Time a node may take to join and become synced: a rejoin with a state
# transfer took up to half a minute on a loaded machine.
join_seconds=${GALERA_JOIN_SECONDS:-240}

node_dir() { echo "$GALERA_DIR/node$1"; }
node_socket() { echo "$GALERA_DIR/node$1/mysqld.sock"; }

node_opts() {  # node_opts N
  local n=$1 d
  d=$(node_dir "$n")
  local members=""
  for i in $(seq 1 $nodes); do members+="${members:+,}127.0.0.1:45${i}7"; done
  # Run as mysql: the rsync state transfer runs its daemon as the server's
  # user and refuses to hand root's files around.
  echo --no-defaults --user=mysql \
    --datadir="$d/data" --socket="$d/mysqld.sock" \
    --pid-file="$d/mysqld.pid" --log-error="$d/error.log" --tmpdir="$d/tmp" \
    --bind-address=127.0.0.1 --port=331"$n" --skip-name-resolve \
    --innodb-buffer-pool-size=128M --max-connections=200 \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 --default-storage-engine=InnoDB \
    --wsrep-on=ON --wsrep-provider=$provider \
    --wsrep-cluster-name=quorvane-bed --wsrep-node-name=node"$n" \
    --wsrep-cluster-address=gcomm://"$members" \
    --wsrep-node-address=127.0.0.1:45"$n"7 \
    --wsrep-node-incoming-address=127.0.0.1:331"$n" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address=127.0.0.1:45"$n"9 \
    "--wsrep-provider-options=base_host=127.0.0.1;base_port=45${n}7;ist.recv_addr=127.0.0.1:45${n}8;gcache.size=64M" \
    ${GALERA_SERVER_OPTS:-}
}

admin() {  # admin N ARGS...
  local n=$1
  shift
  mariadb --no-defaults --socket="$(node_socket "$n")" -uroot "$@"
}

status_of() {  # status_of N VARIABLE: its value, empty when the node does not answer
  admin "$1" -N -B -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

node_pid() { cat "$(node_dir "$1")/mysqld.pid" 2>/dev/null; }

# Until node N is in a cluster of `nodes` members and synced; the node's
# process must stay alive meanwhile.
wait_synced() {  # wait_synced N
  local n=$1 deadline=$((SECONDS + join_seconds))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(status_of "$n" wsrep_local_state_comment)" = Synced ] &&
       [ "$(status_of "$n" wsrep_cluster_size)" = "$nodes" ] &&
       [ "$(status_of "$n" wsrep_ready)" = ON ]; then
      return 0
    fi
    sleep 0.2
  done
  echo "galera: node $n not synced after ${join_seconds}s; its log:" >&2
  tail -n 40 "$(node_dir "$n")/error.log" >&2 || true
  return 1
}

wait_all_synced() {
  for i in $(seq 1 $nodes); do wait_synced "$i"; done
}

start_node() {  # start_node N [--wsrep-new-cluster]
  local n=$1
  shift
  rm -f "$(node_dir "$n")/mysqld.pid"
  # shellcheck disable=SC2046
  setsid mariadbd $(node_opts "$n") "$@" </dev/null >>"$(node_dir "$n")/stdout.log" 2>&1 &
  disown
  # The first node answers once it has formed the cluster; the others once
  # they have joined and received the state.
  local deadline=$((SECONDS + join_seconds))
  until admin "$n" -e 'SELECT 1' >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "galera: node $n did not start; its log:" >&2
      tail -n 40 "$(node_dir "$n")/error.log" >&2 || true
      return 1
    fi
    sleep 0.2
  done
}

stop_node() {  # stop_node N
  local pid
  pid=$(node_pid "$1") || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

kill_node() {  # kill_node N
  local pid
  pid=$(node_pid "$1") || return 0
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

stop_all() {
  # The last one down is the one to bootstrap from; order does not matter
  # for a throwaway bed.
  for i in $(seq $nodes -1 1); do stop_node "$i"; done
}

# Runs CMD in a network and mount namespace of its own in which
# 127.0.0.1:3306 is a bridge to node N's socket, as a loader on that node's
# host would see it; with --bind, the file OWN is mounted over PATH there
# (a sensor's own EVE file at the configured path). CMD keeps the process
# (its pid is the caller's child's); the bridge ends with it.
bridge() {  # bridge N [--bind OWN PATH] CMD...
  local n=$1
  shift
  exec unshare -n -m --propagation private "$self" __bridged "$(node_socket "$n")" "$@"
}

bridged() {  # bridged SOCKET [--bind OWN PATH] CMD...
  local sock=$1
  shift
  if [ "${1:-}" = --bind ]; then
    mount --bind "$2" "$3"
    shift 3
  fi
  ip link set lo up
  setpriv --pdeathsig KILL socat TCP-LISTEN:3306,bind=127.0.0.1,reuseaddr,fork \
    UNIX-CONNECT:"$sock" 2>/dev/null &
  until grep -q ':0CEA 00000000:0000 0A' /proc/net/tcp 2>/dev/null; do sleep 0.05; done
  exec "$@"
}

inside() {
  # We are root in a fresh network and mount namespace.
  export GALERA_DIR TESTBED_DIR
  GALERA_DIR=$(mktemp -d /tmp/quorvane-galera.XXXXXX)
  chmod 0755 "$GALERA_DIR"
  TESTBED_DIR=$GALERA_DIR
  trap 'stop_all; umount /usr/local 2>/dev/null; rm -rf "$GALERA_DIR"' EXIT
  bed_namespace
  export GALERA_NODES=$nodes GALERA_SH="$self" TESTBED_SH="$self"
  for i in $(seq 1 $nodes); do
    mkdir -p "$(node_dir "$i")/tmp"
    export "GALERA_SOCKET_$i=$(node_socket "$i")"
  done
  export TESTBED_SOCKET="$GALERA_SOCKET_1"
  chown -R mysql:mysql "$GALERA_DIR"/node*
  local started=$SECONDS
  # Every node starts from the same fresh datadir; the joiners take the
  # first node's state by a transfer anyway.
  bed_install_db "$(node_dir 1)/data" mysql "$(node_dir 1)/tmp"
  for i in $(seq 2 $nodes); do cp -a "$(node_dir 1)/data" "$(node_dir "$i")/data"; done
  chown -R mysql:mysql "$GALERA_DIR"/node*
  start_node 1 --wsrep-new-cluster
  # The joiners at once: each takes its state from a synced member.
  local pids=()
  for i in $(seq 2 $nodes); do start_node "$i" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
  wait_all_synced
  admin_1() { admin 1 "$@"; }
  bed_application admin_1 "$root/tests/schema.sql"
  # The tables exist on every node before CMD looks at any.
  for i in $(seq 2 $nodes); do
    until [ "$(admin "$i" -N -B -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='quorvane'" 2>/dev/null)" = \
            "$(admin 1 -N -B -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='quorvane'")" ]; do
      sleep 0.1
    done
  done
  echo "galera: $nodes nodes synced in $((SECONDS - started)) s" >&2
  set +e
  "$@"
  local rc=$?
  set -e
  return $rc
}

usage() {
  echo "usage: $0 run [--] CMD... | kill-node N | stop-node N | start-node N | wait-synced" \
       "| admin N ARGS... | bridge N [--bind OWN PATH] CMD..." >&2
  exit 2
}

cmd=${1:-}
shift || true
case "$cmd" in
  run)
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || usage
    [ -d /var/www ] || mkdir -p /var/www
    exec unshare -n -m --propagation private "$self" __inside "$@"
    ;;
  __inside) inside "$@" ;;
  __bridged) bridged "$@" ;;
  kill-node) kill_node "$1" ;;
  stop-node) stop_node "$1" ;;
  start-node) start_node "$1" && wait_all_synced ;;
  wait-synced) wait_all_synced ;;
  admin) admin "$@" ;;
  bridge) [ $# -ge 2 ] || usage; bridge "$@" ;;
  *) usage ;;
esac
