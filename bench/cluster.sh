#!/usr/bin/env bash
# The loader into a Galera cluster beside one server, in the same run: rows
# per second into the single server of tools/testbed.sh, into the 3-node
# cluster of tools/galera.sh through one node, and through all three nodes
# at once (three loaders, one per node, each following its own EVE file at
# the configured path and reaching its node at 127.0.0.1:3306 from a
# namespace of its own). Builds build-bench and makes the lines with
# bench/make_eve.py as bench/run.sh does.
#
#   bench/cluster.sh [-r REPS] [-n LINES] [-k SIDS]
#
# LINES (100000, rounded up to a multiple of 500) is per loader: the
# three-node figure stores three times as many rows. Settings batch_size
# 500, alert_flush_time 20; each run starts on emptied tables, appends all
# lines at once and is timed from the first byte written until node 1
# counts every row (the rows that came in through the other nodes
# included). Environment: BENCH_REPS (3), BENCH_LINES, BENCH_SIDS (200),
# BENCH_NO_BUILD=1 (measure the binary already in build-bench).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }

if [ "${1:-}" != __inside ]; then
  reps=${BENCH_REPS:-3} lines=${BENCH_LINES:-100000} sids=${BENCH_SIDS:-200}
  while [ $# -gt 0 ]; do
    case "$1" in
      -r|--reps) reps=$2; shift ;;
      -n|--lines) lines=$2; shift ;;
      -k|--sids) sids=$2; shift ;;
      -h|--help) usage ;;
      *) echo "bench: unknown argument $1" >&2; usage ;;
    esac
    shift
  done
  lines=$(( (lines + 499) / 500 * 500 ))
  [ "$reps" -ge 1 ] || { echo "bench: REPS must be at least 1" >&2; exit 2; }
  if [ -z "${BENCH_NO_BUILD:-}" ]; then
    "$root/tools/deps.sh"
    export CC=clang CXX=clang++
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF \
      -DLOADER_BENCH=OFF >/dev/null
    ninja -j2 -C build-bench quorvane-eve-loader
  fi
  [ -x build-bench/quorvane-eve-loader ] || { echo "bench: no loader binary" >&2; exit 1; }
  data="$root/build-bench/bench-data"
  mkdir -p "$data"
  # One file per sensor, each with lines of its own (another seed).
  for k in 1 2 3; do
    f="$data/sensor$k-$lines-$sids.jsonl"
    if [ ! -s "$f" ] || [ "$here/make_eve.py" -nt "$f" ]; then
      echo "bench: generating $lines EVE lines for sensor $k ..." >&2
      python3 "$here/make_eve.py" --lines "$lines" --sids "$sids" --seed "$k" --eve "$f" >&2
    fi
  done
  stem="$data/sensor%d-$lines-$sids.jsonl"
  results=$(mktemp /tmp/bench-cluster.XXXXXX)
  trap 'rm -f "$results"' EXIT
  echo "== one server" >&2
  "$root/tools/testbed.sh" run -- "$0" __inside single "$reps" "$lines" "$stem" | tee -a "$results"
  echo "== 3-node cluster" >&2
  "$root/tools/galera.sh" run -- "$0" __inside cluster "$reps" "$lines" "$stem" | tee -a "$results"
  echo
  echo "| target | loaders | rows per run | rows/s (median of $reps) | min | max |"
  echo "|---|---|---|---|---|---|"
  for what in "one server:1" "cluster, one node:1" "cluster, three nodes:3"; do
    awk -F'\t' -v w="${what%:*}" -v n="${what#*:}" '$1 == w { r[++k] = $3 / $4; rows = $3 }
      END {
        if (k == 0) exit
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
        med = k % 2 ? r[(k + 1) / 2] : (r[k / 2] + r[k / 2 + 1]) / 2
        printf "| %s | %s | %d | %.0f | %.0f | %.0f |\n", w, n, rows, med, r[1], r[k]
      }' "$results"
  done
  exit 0
fi

kind=$2 reps=$3 lines=$4 stem=$5
loader="$root/build-bench/quorvane-eve-loader"
eve="$TESTBED_DIR/eve.json"
work="$TESTBED_DIR/bench"
mkdir -p "$work"
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done' EXIT

sql() { mariadb --no-defaults --socket="$TESTBED_SOCKET" -uroot -N -B quorvane "$@"; }
now() { echo "$EPOCHREALTIME"; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

settle() {
  sql -e "TRUNCATE TABLE suricata_data; TRUNCATE TABLE suricata_alert;"
  sleep 2
}

# start K LOG [NODE]: loader K (its own file at $eve with NODE), once it
# has seeked to the end.
start() {
  local k=$1 log=$2 node=${3:-}
  if [ -n "$node" ]; then
    "$GALERA_SH" bridge "$node" --bind "$work/sensor$k.json" "$eve" "$loader" 2>"$log" &
  else
    "$loader" 2>"$log" &
  fi
  pids+=($!)
  for _ in $(seq 1 1200); do
    grep -qs Seeked "$log" && return 0
    sleep 0.05
  done
  echo "bench: loader $k did not start:" >&2
  cat "$log" >&2
  return 1
}

stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# run NAME REP LOADERS [cluster]: one timed feed.
run() {
  local name=$1 rep=$2 n=$3 cluster=${4:-} k t0 t1 want count last since
  settle
  : >"$eve"
  for (( k = 1; k <= n; k++ )); do
    : >"$work/sensor$k.json"
    start "$k" "$work/loader-$rep-$n-$k.log" "${cluster:+$k}"
  done
  want=$(( n * lines ))
  local cats=() target
  t0=$(now)
  for (( k = 1; k <= n; k++ )); do
    target=$eve
    [ -n "$cluster" ] && target=$work/sensor$k.json
    # shellcheck disable=SC2059
    cat "$(printf "$stem" "$k")" >>"$target" &
    cats+=($!)
  done
  last=-1 since=$SECONDS
  for (( ;; )); do
    count=$(sql -e "SELECT COUNT(*) FROM suricata_data")
    [ "$count" -ge "$want" ] && break
    if [ "$count" != "$last" ]; then last=$count since=$SECONDS; fi
    if [ $((SECONDS - since)) -ge 120 ]; then
      echo "bench: $name stuck at $count of $want rows" >&2
      stop_all
      return 1
    fi
    sleep 0.2
  done
  t1=$(now)
  wait "${cats[@]}"
  stop_all
  if cat "$work"/loader-"$rep"-"$n"-*.log | grep -q "lost\|unknown fate"; then
    echo "bench: $name run $rep reported losses:" >&2
    grep -h "lost\|unknown fate" "$work"/loader-"$rep"-"$n"-*.log | head -n 5 >&2
  fi
  printf '%s\t%s\t%s\t%s\n' "$name" "$rep" "$want" "$(secs "$t0" "$t1")"
  awk -v w="$want" -v s="$(secs "$t0" "$t1")" -v nm="$name" -v r="$rep" \
    'BEGIN { printf "  %s run %s: %d rows in %.1f s, %.0f rows/s\n", nm, r, w, s, w / s }' >&2
}

sql -e "DELETE FROM suricata_config; DELETE FROM suricata_scan;
        INSERT INTO suricata_config (batch_size, alert_flush_time) VALUES (500, 20);
        INSERT INTO suricata_scan (current_eve_log) VALUES ('$eve');"
if [ "$kind" = single ]; then
  for (( r = 1; r <= reps; r++ )); do run "one server" "$r" 1; done
else
  # Every node has the settings before a loader reads them.
  for node in 2 3; do
    until [ "$("$GALERA_SH" admin "$node" -N -B quorvane -e "SELECT COUNT(*) FROM suricata_scan")" = 1 ]; do
      sleep 0.1
    done
  done
  for (( r = 1; r <= reps; r++ )); do
    run "cluster, one node" "$r" 1 cluster
    run "cluster, three nodes" "$r" 3 cluster
  done
fi
