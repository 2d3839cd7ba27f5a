#!/usr/bin/env bash
# End-to-end benchmarks of the loader against a throwaway MariaDB (the test
# bed of tools/testbed.sh: private namespace, nothing of the host touched).
# On a fresh Debian machine it installs what is missing, builds the loader in
# release mode (build-bench, clang), generates the EVE lines once from the
# real samples (bench/make_eve.py), then measures.
#
#   bench/run.sh [-r REPS] [-n LINES] [-k SIDS] [--metrics] [--baseline REV]
#                                                             throughput (default)
#   bench/run.sh --memory [-n LINES] [--rate R] [--stall S]   memory (bench/memory.sh)
#   bench/run.sh --pace                                 CPU at a sensor's pace
#
# Environment instead of flags: BENCH_REPS (3; 5 for the published medians),
# BENCH_LINES (throughput 400000, memory 1400000; rounded up to a multiple
# of 500), BENCH_SIDS (200 distinct signature ids), BENCH_RATE (5000 lines/s
# while the database stalls), BENCH_STALL (30 s), BENCH_POLL (0.1 s),
# TESTBED_SERVER_OPTS (extra server options, see tools/testbed.sh),
# BENCH_NO_BUILD=1 (measure the binary already in build-bench as it is),
# BENCH_METRICS=1 (as --metrics), BENCH_BASELINE=REV (as --baseline REV),
# BENCH_PACE_SECONDS (60), BENCH_PACE_RATE (2000 lines/s), BENCH_PACE_PIECE
# (bytes per write() of the pace writer; unset: one write() per line).
#
# Throughput: the contenders alternate (loader, LOAD DATA, LOAD DATA,
# loader, ...), each REPS times, with suricata_data truncated before every
# run.
#   loader     settings batch_size 500, alert_flush_time 20, current_eve_log
#              = an empty file; the loader is started on it, then all lines
#              are appended at once (cat, as fast as the disk cache takes
#              them); timed from the first byte written until MAX(id) and
#              COUNT(*) of suricata_data reach LINES (polled every
#              BENCH_POLL s on one admin connection). CPU of the loader
#              (utime+stime just before SIGTERM) and of mariadbd over the
#              loader's life, the loader's VmHWM, and the latency from the
#              last line written to its row being seen.
#   loader with its metrics listener (--metrics only): the same, with
#              QUORVANE_EVE_LOADER_METRICS=127.0.0.1:9477 and /metrics
#              scraped every second throughout; it runs beside the plain
#              loader in every round (the two in turn first), so that the
#              ratio of the two tells what the counting and the listener
#              cost.
#   baseline   (--baseline REV only): the loader as it was at git revision
#              REV, measured as the loader above. REV is exported with git
#              archive into a temporary folder under build-bench-baseline/,
#              built there in release mode, and only its binary is kept
#              (build-bench-baseline/quorvane-eve-loader-<commit>, reused
#              while it is there); the checkout is not touched. It runs in
#              every round beside the current loader, the order reversed
#              in even rounds, so that the per-round ratio current /
#              baseline is paired: same server, same rows, moments apart.
#   LOAD DATA  LOAD DATA LOCAL INFILE of the same rows, pre-converted to the
#              columns the loader writes, through the mariadb client over
#              TCP 127.0.0.1 as the loader's user.
# After every run the stored rows (all columns but id, created_at and
# updated_at) are digested, so that the two contenders are seen to store the
# same thing. The output ends with a Markdown table.
#
# Memory: the loader follows an EVE file to which LINES lines (about 1 GB)
# are appended at once; then, with a writer appending RATE lines/s, an admin
# session holds LOCK TABLES suricata_data WRITE for STALL seconds. VmRSS is
# sampled every second throughout; at the end the rows are counted.
#
# Pace: the loader (batch_size 100) follows an empty file to which
# append_at_rate.py writes RATE lines/s for SECONDS, each line with a
# write() of its own (or in pieces of PIECE bytes), as a sensor writes
# them. Reported: the loader's CPU (utime+stime from /proc) from the
# first write until every row is in, per line; then that every line was
# stored once and in the file's order (ids without a gap, raw_json in id
# order equal to the lines written).
#
# This script orchestrates; beside it, throughput_report.py and
# memory_report.py turn the samples into figures and tables, and
# append_at_rate.py is the steady writer of the memory run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

mode=throughput
reps=${BENCH_REPS:-3}
lines=${BENCH_LINES:-}
sids=${BENCH_SIDS:-200}
rate=${BENCH_RATE:-5000}
stall=${BENCH_STALL:-30}
poll=${BENCH_POLL:-0.1}
with_metrics=${BENCH_METRICS:-0}
baseline_rev=${BENCH_BASELINE:-}
metrics_port=9477

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }

if [ "${1:-}" != "__inside" ]; then
  while [ $# -gt 0 ]; do
    case "$1" in
      --memory) mode=memory ;;
      --pace) mode=pace ;;
      --metrics) with_metrics=1 ;;
      --baseline) baseline_rev=$2; shift ;;
      -r|--reps) reps=$2; shift ;;
      -n|--lines) lines=$2; shift ;;
      -k|--sids) sids=$2; shift ;;
      --rate) rate=$2; shift ;;
      --stall) stall=$2; shift ;;
      -h|--help) usage ;;
      *) echo "bench: unknown argument $1" >&2; usage ;;
    esac
    shift
  done
  pace_secs=${BENCH_PACE_SECONDS:-60}
  pace_rate=${BENCH_PACE_RATE:-2000}
  pace_piece=${BENCH_PACE_PIECE:-0}
  if [ "$mode" = pace ]; then lines=$(( pace_secs * pace_rate )); fi
  [ -n "$lines" ] || { [ "$mode" = memory ] && lines=1400000 || lines=400000; }
  # A part-full last batch would wait for the shutdown: whole batches only.
  lines=$(( (lines + 499) / 500 * 500 ))
  [ "$reps" -ge 1 ] || { echo "bench: REPS must be at least 1" >&2; exit 2; }

  py=/usr/bin/python3
  if [ -z "${BENCH_NO_BUILD:-}" ]; then
    "$root/tools/deps.sh"
    export CC=clang CXX=clang++
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF \
      -DLOADER_BENCH=OFF >/dev/null
    ninja -j2 -C build-bench quorvane-eve-loader
  fi
  [ -x "$py" ] || py=$(command -v python3) || { echo "bench: needs python3" >&2; exit 1; }
  [ -x build-bench/quorvane-eve-loader ] || { echo "bench: no loader binary" >&2; exit 1; }

  # The baseline's binary, built from an export of REV that is removed
  # afterwards; kept by commit, so that a second run reuses it.
  baseline_bin=""
  if [ -n "$baseline_rev" ]; then
    [ "$mode" = throughput ] || { echo "bench: --baseline is for the throughput run" >&2; exit 2; }
    baseline_sha=$(git rev-parse --verify --quiet "$baseline_rev^{commit}") ||
      { echo "bench: no commit $baseline_rev" >&2; exit 2; }
    baseline_bin="$root/build-bench-baseline/quorvane-eve-loader-$baseline_sha"
    if [ ! -x "$baseline_bin" ]; then
      mkdir -p build-bench-baseline
      baseline_tmp=$(mktemp -d "$root/build-bench-baseline/src.XXXXXX")
      trap 'rm -rf "$baseline_tmp"' EXIT
      echo "bench: building the baseline $baseline_rev ($baseline_sha) ..." >&2
      git archive "$baseline_sha" | tar -x -C "$baseline_tmp"
      CC=clang CXX=clang++ cmake -S "$baseline_tmp" -B "$baseline_tmp/build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF -DLOADER_BENCH=OFF >/dev/null
      ninja -j2 -C "$baseline_tmp/build" quorvane-eve-loader
      cp "$baseline_tmp/build/quorvane-eve-loader" "$baseline_bin.tmp"
      mv "$baseline_bin.tmp" "$baseline_bin"
      rm -rf "$baseline_tmp"
      trap - EXIT
    fi
  fi

  # The lines (and their LOAD DATA form) are made once and kept; they are
  # made again when the generator or the samples changed.
  data="$root/build-bench/bench-data"
  mkdir -p "$data"
  stem="$data/eve-$lines-$sids"
  tsv=()  # the memory figure needs no LOAD DATA form
  [ "$mode" = throughput ] && tsv=(--tsv "$stem.tsv")
  if [ ! -s "$stem.jsonl" ] || { [ "$mode" = throughput ] && [ ! -s "$stem.tsv" ]; } ||
     [ "$here/make_eve.py" -nt "$stem.jsonl" ] ||
     [ -n "$(find "$root/tests/data/eve/real" -newer "$stem.jsonl" -print -quit)" ]; then
    echo "bench: generating $lines EVE lines ..." >&2
    rm -f "$stem.tsv"
    "$py" "$here/make_eve.py" --lines "$lines" --sids "$sids" --eve "$stem.jsonl" "${tsv[@]}" >&2
  fi
  # The server the published figures were measured on; the tests' bed
  # takes less, which starts faster on a busy machine.
  export TESTBED_BUFFER_POOL=${TESTBED_BUFFER_POOL:-512M}
  exec "$root/tools/testbed.sh" run -- "$0" __inside "$mode" "$reps" "$lines" "$stem" "$py" \
    "$rate" "$stall" "$poll" "$with_metrics" "$pace_rate" "$pace_piece" "$baseline_bin"
fi

mode=$2 reps=$3 lines=$4 stem=$5 py=$6 rate=$7 stall=$8 poll=$9 with_metrics=${10}
pace_rate=${11} pace_piece=${12} baseline_bin=${13:-}
current_loader="$root/build-bench/quorvane-eve-loader"
loader=$current_loader
eve="$TESTBED_DIR/eve.json"
work="$TESTBED_DIR/bench"
mkdir -p "$work"
srvpid=$(cat "$TESTBED_DIR/mysqld.pid")
hz=$(getconf CLK_TCK)
loader_pid=""
writer_pid=""
lock_pid=""
scraper_pid=""
cleanup() {
  local p
  for p in $scraper_pid $writer_pid $lock_pid $loader_pid; do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

sql() { "$TESTBED_SH" admin quorvane "$@"; }

# One admin connection for the polls, so that a poll costs a round trip and
# not a client start. Every answer is tagged so that a late or failed answer
# cannot be taken for the next one.
coproc POLL { mariadb --no-defaults --socket="$TESTBED_SOCKET" -uroot -N -B -n --force quorvane 2>&1; }
qn=0
q() {  # q EXPR [TIMEOUT]: sets qv to the values of one row, tab-separated
  qn=$((qn + 1))
  local tag="q$qn" ans
  qv=""
  echo "SELECT '$tag', $1;" >&"${POLL[1]}"
  while read -r -t "${2:-60}" ans <&"${POLL[0]}"; do
    case "$ans" in "$tag"$'\t'*) qv=${ans#*$'\t'}; return 0 ;; esac
  done
  echo "bench: no answer to: $1" >&2
  return 1
}

cpu_ticks() {  # utime + stime of a process, in clock ticks
  local stat rest
  read -r stat <"/proc/$1/stat" || return 1
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo $(( ${12} + ${13} ))
}
# Per thread: tid, ns on a CPU, ns runnable but waiting for a CPU. The
# waiting time tells how much of a figure the machine's other load took.
sched_dump() {
  local t
  for t in /proc/"$1"/task/*; do
    read -r cpu wait _ <"$t/schedstat" 2>/dev/null && echo "${t##*/} $cpu $wait"
  done
  return 0
}
sched_wait() {  # sched_wait BEFORE AFTER: seconds waited for a CPU between two dumps
  awk 'NR == FNR { w[$1] = $3; next } { d += $3 - ($1 in w ? w[$1] : 0) }
       END { printf "%.2f", d / 1e9 }' <(echo "$1") <(echo "$2")
}
# busiest_cpu BEFORE AFTER: seconds on a CPU of the thread that ran most
# between two dumps. In the server that is the contender's connection: set
# beside the run's time it tells how long the server waited (for the next
# statement, a commit's log write, a lock) rather than worked.
busiest_cpu() {
  awk 'NR == FNR { c[$1] = $2; next } { d = $2 - ($1 in c ? c[$1] : 0); if (d > m) m = d }
       END { printf "%.2f", m / 1e9 }' <(echo "$1") <(echo "$2")
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Empty tables and a server that has written back what the last run left.
settle() {
  sql -e "TRUNCATE TABLE suricata_data; TRUNCATE TABLE suricata_alert;"
  for _ in $(seq 1 150); do
    q "(SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS
        WHERE VARIABLE_NAME = 'INNODB_BUFFER_POOL_PAGES_DIRTY')"
    [ "$qv" -lt 200 ] && break
    sleep 0.2
  done
  sleep 1
}

stored_rows() {  # polls until `want` rows are in; fails when nothing moves for 60 s
  local want=$1 max count last=-1 since=$EPOCHREALTIME
  for (( ;; )); do
    q "IFNULL(MAX(id), 0) FROM suricata_data"
    max=$qv
    if [ "$max" -ge "$want" ]; then
      q "COUNT(*) FROM suricata_data"
      count=$qv
      [ "$count" -ge "$want" ] && return 0
      max=$count
    fi
    if [ "$max" != "$last" ]; then last=$max since=$EPOCHREALTIME; fi
    if [ "$(secs "$since" "$EPOCHREALTIME" | cut -d. -f1)" -ge 60 ]; then
      echo "bench: stuck at $max of $want rows" >&2
      return 1
    fi
    sleep "$poll"
  done
}

# What the rows hold, per column, into qv; the two contenders must agree.
digest() {
  local cols="json_id interface timestamp flow_id event_type src_ip src_port dest_ip dest_port protocol signature_id raw_json"
  local e="" c
  for c in $cols; do e+="${e:+, }SUM(CRC32(IFNULL($c, '~null~')))"; done
  q "COUNT(*), $e FROM suricata_data" 600
}

start_loader() {  # start_loader LOG [ENV...]: the loader follows $eve from its end
  local log=$1
  shift
  env "$@" "$loader" 2>"$log" &
  loader_pid=$!
  for _ in $(seq 1 200); do
    grep -q "Seeked" "$log" && return 0
    kill -0 "$loader_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: the loader did not start; its log:" >&2
  cat "$log" >&2
  return 1
}

# Scrapes the loader's /metrics every second, as a Prometheus server
# would, until killed; one line per answer into the file $1.
start_scraper() {
  : >"$1"
  (
    while :; do
      if exec 3<>"/dev/tcp/127.0.0.1/$metrics_port"; then
        printf 'GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
        head -n 1 <&3 >>"$1"
        exec 3<&-
      fi
      sleep 1
    done
  ) 2>/dev/null &
  scraper_pid=$!
}
stop_scraper() {
  kill "$scraper_pid" 2>/dev/null || true
  wait "$scraper_pid" 2>/dev/null || true
  scraper_pid=""
}

stop_loader() {  # SIGTERM, then sets loader_rc to the exit status
  loader_rc=0
  kill -TERM "$loader_pid"
  wait "$loader_pid" || loader_rc=$?
  loader_pid=""
}

settings() {  # settings [BATCH_SIZE]
  sql -e "DELETE FROM suricata_config; DELETE FROM suricata_scan;
          INSERT INTO suricata_config (batch_size, alert_flush_time) VALUES (${1:-500}, 20);
          INSERT INTO suricata_scan (current_eve_log) VALUES ('$eve');"
}

results="$work/results.tsv"
: >"$results"
digests="$work/digests"
: >"$digests"

run_loader() {  # run_loader ROUND [metrics|baseline]
  local run=$1 kind=loader env=()
  loader=$current_loader
  if [ "${2:-}" = metrics ]; then
    kind=loader_metrics
    env=("QUORVANE_EVE_LOADER_METRICS=127.0.0.1:$metrics_port")
  elif [ "${2:-}" = baseline ]; then
    kind=loader_baseline
    loader=$baseline_bin
  fi
  local log="$work/$kind-$run.log" scrapes="$work/$kind-$run.scrapes"
  settle
  : >"$eve"
  local s0 t0 t1 t2 lc s1 hwm w0 w1 lw
  s0=$(cpu_ticks "$srvpid")
  w0=$(sched_dump "$srvpid")
  start_loader "$log" "${env[@]}"
  [ "$kind" != loader_metrics ] || start_scraper "$scrapes"
  t0=$EPOCHREALTIME
  cat "$stem.jsonl" >>"$eve"
  t1=$EPOCHREALTIME
  if ! stored_rows "$lines"; then
    tail -n 20 "$log" >&2
    [ "$kind" != loader_metrics ] || stop_scraper
    stop_loader
    return 1
  fi
  t2=$EPOCHREALTIME
  [ "$kind" != loader_metrics ] || stop_scraper
  lc=$(cpu_ticks "$loader_pid")
  hwm=$(status_kb "$loader_pid" VmHWM)
  s1=$(cpu_ticks "$srvpid")
  w1=$(sched_dump "$srvpid")
  lw=$(sched_wait "" "$(sched_dump "$loader_pid")")
  stop_loader
  if grep -q "lost\|failed" "$log"; then
    echo "bench: the loader reported failures in run $run:" >&2
    grep "lost\|failed" "$log" | head -n 5 >&2
  fi
  digest
  echo "loader $qv" >>"$digests"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$run" "$lines" "$(secs "$t0" "$t2")" \
    "$(awk -v t="$lc" -v h="$hz" 'BEGIN { printf "%.2f", t / h }')" \
    "$(awk -v t="$((s1 - s0))" -v h="$hz" 'BEGIN { printf "%.2f", t / h }')" \
    "$hwm" "$(secs "$t1" "$t2")" "$loader_rc" "$lw" "$(sched_wait "$w0" "$w1")" \
    "$(busiest_cpu "$w0" "$w1")" >>"$results"
  local scraped=""
  [ "$kind" != loader_metrics ] ||
    scraped=", $(grep -c ' 200 ' "$scrapes" || true) scrapes answered 200 of $(wc -l <"$scrapes")"
  tail -n 1 "$results" | awk -F'\t' -v k="$kind" -v sc="$scraped" '{ printf "  %-15s run %s: %.1f s, %.0f rows/s, loader CPU %s s, server CPU %s s (its connection %s s), VmHWM %s kB, latency %s s, exit %s; waited for a CPU: loader %s s, server %s s%s\n", k, $2, $4, $3 / $4, $5, $6, $12, $7, $8, $9, $10, $11, sc }'
}
run_loader_metrics() { run_loader "$1" metrics; }
run_loader_baseline() { run_loader "$1" baseline; }

run_load_data() {
  local run=$1 s0 s1 t0 t1 tm rows w0 w1
  settle
  s0=$(cpu_ticks "$srvpid")
  w0=$(sched_dump "$srvpid")
  t0=$EPOCHREALTIME
  tm=$( { TIMEFORMAT='%U %S'; time mariadb --no-defaults -h127.0.0.1 -P3306 -u"$TESTBED_USER" \
      -p"$TESTBED_PASSWORD" --local-infile=1 quorvane -e "
      LOAD DATA LOCAL INFILE '$stem.tsv' INTO TABLE suricata_data CHARACTER SET utf8mb4
        FIELDS TERMINATED BY '\t' ESCAPED BY '\\\\' LINES TERMINATED BY '\n'
        (json_id, created_at, updated_at, interface, timestamp, flow_id, event_type,
         src_ip, src_port, dest_ip, dest_port, protocol, signature_id, raw_json)" \
      >"$work/load-data-$run.log" 2>&1; } 2>&1 )
  t1=$EPOCHREALTIME
  w1=$(sched_dump "$srvpid")
  if [ -s "$work/load-data-$run.log" ]; then cat "$work/load-data-$run.log" >&2; fi
  s1=$(cpu_ticks "$srvpid")
  q "COUNT(*) FROM suricata_data"
  rows=$qv
  [ "$rows" -eq "$lines" ] || echo "bench: LOAD DATA stored $rows of $lines rows" >&2
  digest
  echo "load_data $qv" >>"$digests"
  printf 'load_data\t%s\t%s\t%s\t%s\t%s\t\t\t\t\t%s\t%s\n' "$run" "$rows" "$(secs "$t0" "$t1")" \
    "$(awk -v u="${tm% *}" -v s="${tm#* }" 'BEGIN { printf "%.2f", u + s }')" \
    "$(awk -v t="$((s1 - s0))" -v h="$hz" 'BEGIN { printf "%.2f", t / h }')" \
    "$(sched_wait "$w0" "$w1")" "$(busiest_cpu "$w0" "$w1")" >>"$results"
  tail -n 1 "$results" | awk -F'\t' '{ printf "  LOAD DATA  run %s: %.1f s, %.0f rows/s, client CPU %s s, server CPU %s s (its connection %s s); server waited for a CPU %s s\n", $2, $4, $3 / $4, $5, $6, $12, $11 }'
}

# The pipeline's own delay, without a backlog: one full batch of lines at a
# time appended to an idle loader, timed until its last row is in.
latency_probe() {
  local probes=7 i want t0 max
  settle
  : >"$eve"
  for (( i = 0; i < probes; i++ )); do
    sed -n "$(( i * 500 + 1 )),$(( i * 500 + 500 ))p" "$stem.jsonl" >"$work/probe-$i"
  done
  start_loader "$work/loader-probe.log"
  sleep 1
  for (( i = 0; i < probes; i++ )); do
    want=$(( (i + 1) * 500 ))
    t0=$EPOCHREALTIME
    cat "$work/probe-$i" >>"$eve"
    for (( ;; )); do
      q "IFNULL(MAX(id), 0) FROM suricata_data"
      max=$qv
      [ "$max" -ge "$want" ] && break
      [ "$(secs "$t0" "$EPOCHREALTIME" | cut -d. -f1)" -ge 30 ] && { echo "bench: probe $i timed out" >&2; break; }
      sleep 0.01
    done
    printf 'probe\t%s\t500\t%s\t\t\t\t\t\n' "$i" "$(secs "$t0" "$EPOCHREALTIME")" >>"$results"
    # Next probe at another phase of the follower's 250 ms poll.
    sleep "0.$(( 500 + RANDOM % 500 ))"
  done
  stop_loader
}

machine() {
  local model version pool
  model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  q "@@version"; version=$qv
  q "@@innodb_buffer_pool_size DIV 1048576"; pool=$qv
  echo "machine: $(nproc) cores (${model:-unknown cpu}), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "server: MariaDB $version, innodb_buffer_pool_size $pool MiB (the test bed's) ${TESTBED_SERVER_OPTS:-}"
  echo "lines: $lines from $stem.jsonl ($(stat -c %s "$stem.jsonl") bytes, $(awk -v b="$(stat -c %s "$stem.jsonl")" -v n="$lines" 'BEGIN { printf "%.0f", b / n }') bytes/line)"
}

throughput() {
  q "@@GLOBAL.local_infile"
  if [ "$qv" != 1 ]; then
    echo "bench: the server has local_infile OFF; turning it on for LOAD DATA LOCAL" >&2
    sql -e "SET GLOBAL local_infile = 1"
  fi
  settings
  machine
  [ -z "$baseline_bin" ] || echo "baseline: ${baseline_bin##*-} (built from it in release mode)"
  q "@@GLOBAL.local_infile"
  echo "local_infile: $qv, repetitions: $reps"
  local r order
  for (( r = 1; r <= reps; r++ )); do
    # loader first in odd rounds, LOAD DATA first in even ones: neither
    # always runs on the server the other has just warmed.
    if (( r % 2 )); then order="run_loader run_load_data"; else order="run_load_data run_loader"; fi
    # With the listener: beside the plain loader, each of the two first in
    # turn.
    if [ "$with_metrics" = 1 ]; then
      if (( r % 2 )); then order="run_loader run_loader_metrics run_load_data"
      else order="run_load_data run_loader_metrics run_loader"; fi
    fi
    # The baseline right after the current loader in odd rounds, right
    # before it in even ones: each pair shares the server's state.
    if [ -n "$baseline_bin" ]; then
      if (( r % 2 )); then order=${order/run_loader /run_loader run_loader_baseline }
      else order=${order/% run_loader/ run_loader_baseline run_loader}; fi
    fi
    for f in $order; do $f "$r" || echo "bench: $f $r failed" >&2; done
  done
  latency_probe
  local ndig
  ndig=$(cut -d' ' -f2- "$digests" | sort -u | wc -l)
  if [ "$ndig" -eq 1 ]; then
    echo "stored rows: identical in every run (json_id, interface, timestamp, flow_id, event_type, src_ip, src_port, dest_ip, dest_port, protocol, signature_id, raw_json)"
  else
    echo "stored rows: DIFFER between runs; per-column digests (rows, then one sum per column):"
    sort -u "$digests"
  fi
  local base_sha=${baseline_bin##*-}
  "$py" "$here/throughput_report.py" "$results" "$(stat -c %s "$stem.jsonl")" ${baseline_bin:+"${base_sha:0:7}"}
}

memory() {
  settings
  machine
  local log="$work/loader-memory.log" samples="$work/rss.tsv"
  : >"$eve"
  start_loader "$log"
  local t0=$EPOCHREALTIME phase=bulk stored written=0 rss hwm now
  local bytes
  bytes=$(stat -c %s "$stem.jsonl")
  echo
  echo "phase 1: $lines lines ($bytes bytes) appended at once; VmRSS every second"
  printf '%6s  %-7s %9s %9s %10s %10s\n' t phase rss_kB hwm_kB written stored
  cat "$stem.jsonl" >>"$eve" &
  writer_pid=$!
  sample() {  # sample PHASE WRITTEN [skip-db]
    now=$(secs "$t0" "$EPOCHREALTIME")
    rss=$(status_kb "$loader_pid" VmRSS)
    hwm=$(status_kb "$loader_pid" VmHWM)
    if [ -n "${3:-}" ]; then stored="(locked)"; else q "IFNULL(MAX(id), 0) FROM suricata_data"; stored=$qv; fi
    printf '%6s  %-7s %9s %9s %10s %10s\n' "$now" "$1" "$rss" "$hwm" "$2" "$stored"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$now" "$1" "$rss" "$hwm" "$2" "$stored" >>"$samples"
  }
  for (( ;; )); do
    if kill -0 "$writer_pid" 2>/dev/null; then written="writing"; else written=$lines; fi
    sample bulk "$written"
    [ "$stored" != "(locked)" ] && [ "$stored" -ge "$lines" ] && break
    sleep 1
  done
  wait "$writer_pid" || true
  writer_pid=""
  local bulk_hwm
  bulk_hwm=$(status_kb "$loader_pid" VmHWM)
  stored_rows "$lines"
  local bulk_secs
  bulk_secs=$(secs "$t0" "$EPOCHREALTIME")

  # Phase 2: a steady writer; after 10 s the table is locked for `stall` s;
  # the writer goes on for 15 s after the unlock, then the rows are counted.
  local before=10 after=15
  local steady=$(( (before + stall + after) * rate ))
  echo
  echo "phase 2: $steady lines at $rate lines/s; LOCK TABLES suricata_data WRITE held ${stall} s from t+${before} s"
  printf '%6s  %-7s %9s %9s %10s %10s\n' t phase rss_kB hwm_kB written stored
  local prog="$work/written"
  echo 0 >"$prog"
  "$py" "$here/append_at_rate.py" "$stem.jsonl" "$eve" "$steady" "$rate" "$prog" &
  writer_pid=$!
  local p0=$EPOCHREALTIME stall_hwm_before stall_from="" stall_to="" ph
  t0=$p0
  local total=$(( lines + steady ))
  for (( ;; )); do
    local el
    el=$(secs "$p0" "$EPOCHREALTIME" | cut -d. -f1)
    if [ -z "$stall_from" ] && [ "$el" -ge "$before" ]; then
      stall_hwm_before=$(status_kb "$loader_pid" VmHWM)
      "$TESTBED_SH" admin quorvane -e "LOCK TABLES suricata_data WRITE; DO SLEEP($stall); UNLOCK TABLES;" &
      lock_pid=$!
      stall_from=$el
    fi
    if [ -n "$lock_pid" ] && ! kill -0 "$lock_pid" 2>/dev/null; then
      wait "$lock_pid" || echo "bench: the lock session failed" >&2
      lock_pid=""
      stall_to=$el
    fi
    if [ -z "$stall_from" ]; then ph=before; elif [ -n "$lock_pid" ]; then ph=stalled; else ph=after; fi
    if [ "$ph" = stalled ]; then
      sample "$ph" "$(( lines + $(cat "$prog") ))" skip-db
    else
      sample "$ph" "$(( lines + $(cat "$prog") ))"
      if [ -n "$stall_to" ] && ! kill -0 "$writer_pid" 2>/dev/null && [ "$stored" -ge "$total" ]; then break; fi
      if [ -n "$stall_to" ] && ! kill -0 "$writer_pid" 2>/dev/null &&
         [ "$(secs "$p0" "$EPOCHREALTIME" | cut -d. -f1)" -gt $(( before + stall + after + 120 )) ]; then
        echo "bench: rows still missing two minutes after the writer ended" >&2
        break
      fi
    fi
    sleep 1
  done
  wait "$writer_pid" || true
  writer_pid=""
  local final count
  final=$(status_kb "$loader_pid" VmHWM)
  q "COUNT(*) FROM suricata_data" 600
  count=$qv
  stop_loader
  "$py" "$here/memory_report.py" "$samples" "$bulk_hwm" "$final" "$count" "$total" "$bulk_secs" \
    "$lines" "$bytes" "$rate" "$stall" "$loader_rc"
}

pace() {
  settings 100
  machine
  local log="$work/loader-pace.log" prog="$work/written" how="one write() per line"
  local args=(--each-line)
  if [ "$pace_piece" -gt 0 ]; then how="in write()s of $pace_piece bytes"; args=(--piece "$pace_piece"); fi
  echo "pace: $lines lines at $pace_rate lines/s, $how, batch_size 100"
  settle
  : >"$eve"
  echo 0 >"$prog"
  start_loader "$log"
  local c0 c1 t0 t1 w0 w1
  c0=$(cpu_ticks "$loader_pid")
  w0=$(sched_dump "$loader_pid")
  t0=$EPOCHREALTIME
  "$py" "$here/append_at_rate.py" "$stem.jsonl" "$eve" "$lines" "$pace_rate" "$prog" "${args[@]}" &
  writer_pid=$!
  wait "$writer_pid" || echo "bench: the writer failed" >&2
  writer_pid=""
  stored_rows "$lines" || { tail -n 20 "$log" >&2; return 1; }
  t1=$EPOCHREALTIME
  c1=$(cpu_ticks "$loader_pid")
  w1=$(sched_dump "$loader_pid")
  local names t
  names=$(for t in /proc/"$loader_pid"/task/*; do echo "${t##*/} $(cat "$t/comm" 2>/dev/null)"; done)
  stop_loader
  if grep -q "lost\|failed" "$log"; then
    echo "bench: the loader reported failures:" >&2
    grep "lost\|failed" "$log" | head -n 5 >&2
  fi
  awk -v c="$((c1 - c0))" -v h="$hz" -v n="$lines" -v t="$(secs "$t0" "$t1")" \
      -v w="$(sched_wait "$w0" "$w1")" -v r="$pace_rate" 'BEGIN {
    printf "loader CPU: %.2f s for %d lines in %.1f s: %.1f us per line (waited for a CPU %s s)\n", c / h, n, t, c / h * 1e6 / n, w
    # A writer starved of a CPU writes fewer, larger bursts, which cost less per line.
    if (n / t < 0.9 * r) printf "bench: the writer fell behind (%.0f lines/s of %d): not a figure at pace\n", n / t, r }'
  awk 'FILENAME == ARGV[1] { name[$1] = $2; next } FILENAME == ARGV[2] { c[$1] = $2; next }
       { printf "  thread %s %s: %.2f s on a CPU\n", $1, name[$1], ($2 - ($1 in c ? c[$1] : 0)) / 1e9 }' \
    <(echo "$names") <(echo "$w0") <(echo "$w1")
  # Once and in order: ids without a gap, and raw_json in id order is the
  # file's lines in their order.
  q "COUNT(*), MIN(id), MAX(id) FROM suricata_data"
  local count min max order
  read -r count min max <<<"$qv"
  sql -N -B -e "SELECT CRC32(raw_json) FROM suricata_data ORDER BY id" >"$work/pace-crc"
  order=$("$py" -c '
import sys, zlib
want = [str(zlib.crc32(l.rstrip(b"\n"))) for l in open(sys.argv[1], "rb")]
got = open(sys.argv[2]).read().split()
print("in file order" if got == want else "NOT in file order (%d of %d rows)" % (len(got), len(want)))
' "$stem.jsonl" "$work/pace-crc") || order="not compared"
  echo "stored: $count rows, ids $min to $max ($(( max - min + 1 == count ? 1 : 0 )) = no gap), $order; exit $loader_rc"
}

"$mode"
