#!/usr/bin/env bash
# The main job end to end, on a fresh Debian machine: installs what is
# missing, builds the loader, starts a throwaway MariaDB with the
# application's tables in a private namespace (tools/testbed.sh: nothing of
# the host is touched), runs the loader on an EVE file there, appends the
# real sample EVE lines of tests/data/eve/real to it at a steady rate, shows
# what landed, then stops the loader with SIGTERM and shows its exit status.
#
#   tools/demo.sh [LINES_PER_SECOND]     (default 2000)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

if [ "${1:-}" != "__inside" ]; then
  "$here/deps.sh"
  export CC=clang CXX=clang++
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOADER_TESTS=OFF \
    -DLOADER_BENCH=OFF >/dev/null
  ninja -C build-release quorvane-eve-loader
  exec "$here/testbed.sh" run -- "$0" __inside "${1:-2000}"
fi

rate=$2
loader="$root/build-release/quorvane-eve-loader"
eve="$TESTBED_DIR/eve.json"
log="$TESTBED_DIR/loader.log"
sql() { "$TESTBED_SH" admin quorvane "$@"; }

sql -e "INSERT INTO suricata_config (batch_size, alert_flush_time) VALUES (500, 2);
        INSERT INTO suricata_scan (current_eve_log) VALUES ('$eve');"
: >"$eve"
"$loader" 2>"$log" &
pid=$!
for _ in $(seq 1 100); do grep -q Seeked "$log" && break; sleep 0.1; done

samples=("$root"/tests/data/eve/real/*.json)
total=$(LC_ALL=C awk 1 "${samples[@]}" | wc -l)
echo "appending $total sample lines to $eve at $rate lines/s ..."
chunk=$(( rate / 10 ))
[ "$chunk" -ge 1 ] || chunk=1
LC_ALL=C awk 1 "${samples[@]}" | split -l "$chunk" --filter="cat >>'$eve'; sleep 0.1" -
sleep 3  # the last rows of a part-full batch wait for the shutdown

kill -TERM "$pid"
status=0
wait "$pid" || status=$?

echo
echo "== rows per event type in suricata_data"
sql -t -e "SELECT event_type, COUNT(*) AS \`rows\` FROM suricata_data GROUP BY event_type ORDER BY 2 DESC"
echo "== top signatures in suricata_alert"
sql -t -e "SELECT signature_id, LEFT(signature_name, 60) AS signature, count, last_seen FROM suricata_alert ORDER BY count DESC LIMIT 10"
echo "== source rows in suricata_json"
sql -t -e "SELECT id, path, is_scanning FROM suricata_json"
echo "== the loader's log"
cat "$log"
echo "== loader exit status: $status"
[ "$status" -eq 0 ]
